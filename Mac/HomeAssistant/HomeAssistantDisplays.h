#pragma once

namespace tavlo {

class Displays;
class HomeAssistant;

// Joins the Home Assistant client's displays switch to the Mac's displays: every sleep and wake
// goes to the switch, and a change of the switch wakes or sleeps the displays.
void followDisplays(HomeAssistant& client, Displays& displays);

}  // namespace tavlo
