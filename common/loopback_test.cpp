/*
 * Sends hello frames through the real encoder and reader, then checks which frames yield an access
 * code and the exact payload text.
 */
#include "common/loopback.h"

#include <gtest/gtest.h>

namespace tavlo::loopback {
namespace {

Frame decoded(const std::string& bytes) {
  FrameReader reader(1024);
  reader.append(bytes);
  Frame frame;
  // EXPECT records a failure and goes on, which a helper returning a value needs; ASSERT works
  // only in functions returning void.
  EXPECT_EQ(reader.next(frame), FrameReader::Status::kFrame);
  return frame;
}

TEST(Hello, CarriesANonEmptyCodeOnlyInAHello) {
  constexpr std::string_view kCode = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  EXPECT_EQ(hello_code(decoded(hello_frame(kCode))), kCode);
  struct Case {
    const char* name;
    Frame frame;
  };
  // The last row holds a valid code under type 21, so only the type check can refuse it.
  const Case cases[] = {
      {"empty code", decoded(hello_frame(""))},
      {"code not a string", Frame{kFrameTypeHello, R"({"code":5})"}},
      {"no code", Frame{kFrameTypeHello, "{}"}},
      {"not json", Frame{kFrameTypeHello, "code"}},
      {"not an object", Frame{kFrameTypeHello, R"(["code"])"}},
      {"not a hello", Frame{21, R"({"code":")" + std::string(kCode) + "\"}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hello_code(c.frame), std::nullopt) << c.name;
}

TEST(Hello, IsTypeTwentyWithTheCodeAsItsOnlyMember) {
  Frame frame = decoded(hello_frame("abc"));
  EXPECT_EQ(frame.type, kFrameTypeHello);
  EXPECT_EQ(frame.payload, R"({"code":"abc"})");
}

}  // namespace
}  // namespace tavlo::loopback
