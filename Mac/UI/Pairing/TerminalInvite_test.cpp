#include "Mac/UI/Pairing/TerminalInvite.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"
#include "tests/support/terminal_qr.h"

namespace tavlo {
namespace {

// What the terminal shows is read back by a QR reader as the text it was drawn from: the quiet
// zone is there, the rows pair up into half blocks (an odd number of rows leaves a blank bottom
// half), and dark modules are the dark ones.
TEST(TerminalInvite, DrawsACodeThatAReaderReadsBack) {
  testing::TempDir folder;
  for (std::string text :
       {std::string("tavlo://pair?v=1"),
        std::string("tavlo://pair?v=1&id=0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0&n=Anna%27s%20Mac"
                    "&pin=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
                    "&s=q1w2e3r4t5y6u7i8o9p0aa&lan=192.168.1.20,anna-mac.local&port=8777")}) {
    SCOPED_TRACE(text);
    auto qr = QrCode::encode(text);
    ASSERT_TRUE(qr);
    std::string drawn = TerminalInvite::draw(*qr);
    auto lines = testing::terminalQrLines(drawn);
    int side = qr->size() + 2 * QrCode::kQuietZone;
    EXPECT_EQ(int(lines.size()), (side + 1) / 2);
    EXPECT_EQ(testing::readTerminalQr(lines, folder.path() + "/code.pgm"),
              std::vector<std::string>{text});
  }
}

}  // namespace
}  // namespace tavlo
