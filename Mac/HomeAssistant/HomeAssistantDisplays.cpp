/*
 * Joins the two objects through callbacks that hold plain references, so each must outlive any
 * call the other can still make to it.
 */
#include "Mac/HomeAssistant/HomeAssistantDisplays.h"

#include "Mac/Displays/Displays.h"
#include "Mac/HomeAssistant/HomeAssistant.h"

namespace tavlo {

void followDisplays(HomeAssistant& client, Displays& displays) {
  client.setDisplays({[&displays] { return displays.allAsleep(); },
                      [&displays] { displays.wake(); }, [&displays] { displays.sleep(); }});
  displays.setOnChange([&client](bool on) { client.displaysChanged(on); });
}

}  // namespace tavlo
