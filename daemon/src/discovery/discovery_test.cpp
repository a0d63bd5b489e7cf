/*
 * Checks the text builders behind the Bonjour advertisement with fixed inputs, and the host name
 * against the machine's own. TXT records are taken apart again by a small reader, so the tests can
 * compare plain "key=value" strings instead of wire bytes.
 */
#include "daemon/src/discovery/discovery.h"

#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavlod::discovery {
namespace {

constexpr std::string_view kMacId = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";

// The entries of a TXT record in wire form.
std::vector<std::string> entries(std::string_view record) {
  std::vector<std::string> out;
  while (!record.empty()) {
    // An entry can be up to 255 bytes long. Where char is signed, a length above 127 would come
    // out negative without this cast.
    auto length = static_cast<unsigned char>(record[0]);
    // A length that promises more than is left fails the test but does not stop the loop, so the
    // step below is clamped to the bytes that remain.
    EXPECT_LE(1u + length, record.size());
    out.emplace_back(record.substr(1, length));
    record.remove_prefix(std::min<std::size_t>(record.size(), 1u + length));
  }
  return out;
}

TEST(BonjourTxtRecord, HoldsIdVersionNameAndHostInOrder) {
  // 70 bytes is over the 63-byte limit of an instance name, which shows that the TXT entry keeps
  // the longer name.
  const std::string name(70, 'n');
  auto record = bonjour_txt_record(kMacId, name, "studio.local");
  EXPECT_EQ(entries(record),
            (std::vector<std::string>{std::string("id=") + std::string(kMacId), "v=1",
                                      "name=" + name, "host=studio.local"}));
  EXPECT_EQ(static_cast<unsigned char>(record[0]), 39);  // "id=" and the 36 characters
  EXPECT_EQ(entries(bonjour_txt_record(kMacId, "Mac", "")).back(), "host=");
}

TEST(BonjourTxtRecord, CutsLongEntriesOnACharacterBoundary) {
  // "name=" and 249 bytes leave one byte for the 2-byte "é": the entry ends before it.
  const std::string name = std::string(249, 'a') + "é" + "tail";
  auto cut = entries(bonjour_txt_record(kMacId, name, ""));
  ASSERT_EQ(cut.size(), 4u);
  EXPECT_EQ(cut[2], "name=" + std::string(249, 'a'));

  const std::string ascii(300, 'b');
  // Both keys have four letters, so 255 - 4 - 1 leaves 250 bytes for each value.
  cut = entries(bonjour_txt_record(kMacId, ascii, ascii));
  EXPECT_EQ(cut[2], "name=" + ascii.substr(0, 250));
  EXPECT_EQ(cut[3], "host=" + ascii.substr(0, 250));
}

TEST(BonjourInstanceName, FitsADnsLabelOnACharacterBoundary) {
  struct Case {
    std::string computer_name;
    std::string instance;
  };
  const Case cases[] = {
      {"Anna’s MacBook", "Anna’s MacBook"},
      {std::string(70, 'x'), std::string(63, 'x')},
      {std::string(63, 'x'), std::string(63, 'x')},
      // The 63rd byte falls inside "’" (3 bytes from byte 62): the name ends before it.
      {std::string(61, 'x') + "’s", std::string(61, 'x')},
      {std::string(60, 'x') + "’s", std::string(60, 'x') + "’"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bonjour_instance_name(c.computer_name), c.instance) << c.computer_name;
  }
}

TEST(BonjourHostName, IsTheFirstLabelOfTheHostNameInLocal) {
  // The last byte stays zero, because gethostname may leave a name that it cut without a
  // terminator.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string label(host);
  label = label.substr(0, label.find('.'));
  EXPECT_EQ(bonjour_host_name(), label + ".local");
}

}  // namespace
}  // namespace tavlod::discovery
