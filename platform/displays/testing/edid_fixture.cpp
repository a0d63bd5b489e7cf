/*
 * Builds 128-byte EDID base blocks in memory and gives them to the monitors of the X server that
 * DISPLAY names. A monitor with outputs gets its block as a RandR property on its first output.
 * Blocks for the rest are collected and handed to `set_edids_for_testing`, which the destructor
 * calls again with nothing.
 */
#include "platform/displays/testing/edid_fixture.h"

#include <xcb/randr.h>

#include <cstdlib>

#include "platform/displays/edid.h"
#include "platform/x11/x11.h"

namespace platform::displays::testing {
namespace {

// A display descriptor: zero pixel clock, `tag`, then up to 13 characters ended by a line feed and
// padded with blanks.
void describe(std::string& block, std::size_t at, uint8_t tag, const std::string& text) {
  block[at + 3] = char(tag);
  std::string padded = text.substr(0, 13);
  // A text of 13 characters fills the field and gets no line feed; "ABC" becomes "ABC", a line
  // feed and nine blanks.
  if (padded.size() < 13) padded += '\n';
  padded.resize(13, ' ');
  block.replace(at + 5, 13, padded);
}

}  // namespace

std::string make_edid(const std::string& name, const std::string& serial, uint16_t vendor,
                      uint16_t model) {
  std::string block(128, '\0');
  const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (int i = 0; i < 8; ++i) block[i] = char(header[i]);
  // The vendor goes high byte first, the model low byte first: 0x10AC is stored as 10 AC, 0xA0C4
  // as C4 A0.
  block[8] = char(vendor >> 8);
  block[9] = char(vendor & 0xFF);
  block[10] = char(model & 0xFF);
  block[11] = char(model >> 8);
  block[18] = 1;  // EDID 1.4
  block[19] = 4;
  describe(block, 72, 0xFF, serial);
  describe(block, 90, 0xFC, name);
  describe(block, 108, 0x10, "");  // a dummy descriptor
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += uint8_t(block[i]);
  // Brings the sum of all 128 bytes to a multiple of 256: a sum of 1000 leaves 232, so the byte is
  // 24. The outer remainder turns 256 into 0.
  block[127] = char((256 - sum % 256) % 256);
  return block;
}

MonitorEdids::MonitorEdids(const std::map<std::string, std::string>& byMonitor) {
  int number = 0;
  auto connection = x11::open_display("", &number);
  if (!connection) return;
  xcb_connection_t* c = connection.get();
  xcb_screen_t* screen = x11::screen_at(c, number);
  if (!screen) return;
  xcb_atom_t edidAtom = x11::intern(c, "EDID");
  std::map<uint32_t, std::string> outputless;
  for (const auto& info : x11::monitor_infos(c, screen->root)) {
    auto given = byMonitor.find(x11::atom_name(c, info.name));
    if (given == byMonitor.end()) continue;
    const std::string& edid = given->second;
    if (info.outputs.empty()) {
      outputless[info.id()] = edid;
      continue;
    }
    xcb_randr_change_output_property(c, info.outputs.front(), edidAtom, XCB_ATOM_INTEGER, 8,
                                     XCB_PROP_MODE_REPLACE, uint32_t(edid.size()), edid.data());
  }
  // Waiting for a reply makes the server work through the property changes sent before it, so they
  // are in place when the constructor returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  set_edids_for_testing(std::move(outputless));
}

MonitorEdids::~MonitorEdids() {
  set_edids_for_testing(std::nullopt);
}

}  // namespace platform::displays::testing
