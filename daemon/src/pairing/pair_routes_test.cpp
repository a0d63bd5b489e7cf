/*
 * Pins the exact text of the pairing link and of the percent-encoding of the computer name in it,
 * comparing whole strings, so a change in the order of the link's members shows as well. A shared
 * head holds the members that are always present, and each case appends just the lists and the
 * port it expects.
 */
#include "daemon/src/pairing/pair_routes.h"

#include <gtest/gtest.h>

namespace tavlod::pairing {
namespace {

TEST(PercentEncodeName, KeepsUnreservedAndCommasAndEncodesEveryOtherByte) {
  EXPECT_EQ(percent_encode_name("Anna's Mac"), "Anna%27s%20Mac");
  // The encoding works on bytes, not characters: é is the two UTF-8 bytes C3 A9 and becomes two
  // escapes.
  EXPECT_EQ(percent_encode_name("Ren\xC3\xA9"), "Ren%C3%A9");
  EXPECT_EQ(percent_encode_name("a,b-c.d_e~f"), "a,b-c.d_e~f");
  EXPECT_EQ(percent_encode_name("&=?#%+/:"), "%26%3D%3F%23%25%2B%2F%3A");
  // The length 2 is given because a string built from the bare literal would end at the NUL and be
  // empty.
  EXPECT_EQ(percent_encode_name(std::string("\0\x7f", 2)), "%00%7F");
}

constexpr const char* kPin = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kMacId = "A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF";

TEST(PairingLink, CarriesTheListsThatAreThereAndThePortWhenNotTheDefault) {
  std::string head = std::string("tavlo://pair?v=1&id=") + kMacId +
                     "&name=Anna%27s%20Mac&pin=" + kPin + "&s=c2VjcmV0LXNlY3JldC0xMg";
  discovery::DiscoveryInfo everything;
  everything.lan_addresses = {"192.168.1.20", "10.0.0.5"};
  everything.local_host_name = "anna-mac.local";
  everything.tailscale_name = "anna-mac.tail.ts.net";
  everything.tailscale_addresses = {"100.101.102.103", "100.1.1.1"};
  EXPECT_EQ(pairing_link(kMacId, "Anna's Mac", kPin, "c2VjcmV0LXNlY3JldC0xMg", everything, 8777),
            head + "&lan=192.168.1.20,10.0.0.5,anna-mac.local" +
                "&ts=anna-mac.tail.ts.net,100.101.102.103,100.1.1.1");
  EXPECT_EQ(pairing_link(kMacId, "Anna's Mac", kPin, "c2VjcmV0LXNlY3JldC0xMg", everything, 9000),
            head + "&lan=192.168.1.20,10.0.0.5,anna-mac.local" +
                "&ts=anna-mac.tail.ts.net,100.101.102.103,100.1.1.1&port=9000");

  discovery::DiscoveryInfo lan_only;
  lan_only.lan_addresses = {"192.168.1.20", "10.0.0.5"};
  EXPECT_EQ(pairing_link(kMacId, "Anna's Mac", kPin, "c2VjcmV0LXNlY3JldC0xMg", lan_only, 8777),
            head + "&lan=192.168.1.20,10.0.0.5");

  discovery::DiscoveryInfo tailscale_only;
  tailscale_only.tailscale_addresses = {"100.101.102.103"};
  // With no LAN data the whole `&lan=` member is gone, not left empty.
  EXPECT_EQ(pairing_link(kMacId, "Anna's Mac", kPin, "c2VjcmV0LXNlY3JldC0xMg", tailscale_only, 1),
            head + "&ts=100.101.102.103&port=1");
  EXPECT_EQ(pairing_link(kMacId, "Anna's Mac", kPin, "c2VjcmV0LXNlY3JldC0xMg", {}, 8777), head);
}

}  // namespace
}  // namespace tavlod::pairing
