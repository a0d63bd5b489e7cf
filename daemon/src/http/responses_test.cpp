/*
 * Pins down the exact bytes, status and headers of the daemon's JSON, error and raw replies.
 * Bodies are compared as whole strings, so a change in spacing, member order or escaping fails a
 * test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/src/http/responses.h"

namespace tavlod::http {
namespace {

void expect_no_store_json(const http::Response& response) {
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.headers.get("cache-control"), "no-store");
}

TEST(ErrorResponse, IsACompactErrorObject) {
  auto response = error_response(401, "not paired");
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.body, R"({"error":"not paired"})");
  // 22 bytes leave no room for spaces or a trailing newline.
  EXPECT_EQ(response.body.size(), 22u);
  expect_no_store_json(response);
}

TEST(ErrorResponse, SendsAnUnusableStatusAs400) {
  // Values just outside both ends of 100..999, then zero and a negative one. The two checks below
  // show that the ends themselves are allowed.
  for (long long status : {1000LL, 99LL, 0LL, -401LL}) {
    EXPECT_EQ(error_response(status, "x").status, 400u) << status;
  }
  EXPECT_EQ(error_response(100, "x").status, 100u);
  EXPECT_EQ(error_response(999, "x").status, 999u);
}

TEST(ErrorResponse, EscapesTheMessage) {
  EXPECT_EQ(error_response(400, "say \"hi\"\nnow\\").body, R"({"error":"say \"hi\"\nnow\\"})");
}

TEST(JsonResponse, KeepsMemberOrderAndWritesCompactly) {
  nlohmann::ordered_json value;
  value["zebra"] = 1;
  // Pairs that start with a string become an object, here again in non-alphabetical order, while
  // the plain values of "list" become an array.
  value["apple"] = {{"b", true}, {"a", nullptr}};
  value["list"] = {1, "two"};
  auto response = json_response(201, value);
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.body, R"({"zebra":1,"apple":{"b":true,"a":null},"list":[1,"two"]})");
  expect_no_store_json(response);
}

TEST(BytesResponse, TakesAUsableContentTypeOnly) {
  struct Case {
    const char* given;
    const char* sent;
  };
  // A tab is allowed inside a header value. A line break or the DEL character makes the whole type
  // unusable; it is replaced, not trimmed to its valid part.
  for (auto [given, sent] :
       {Case{"image/jpeg", "image/jpeg"},
        Case{"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
        Case{"with\ttab", "with\ttab"}, Case{"image/jpeg\r\nx-evil: 1", "application/octet-stream"},
        Case{"bad\x7f", "application/octet-stream"}}) {
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    auto response = bytes_response(std::string("\x00\x01", 2), given);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, std::string("\x00\x01", 2));
    EXPECT_EQ(response.headers.get("content-type"), sent) << given;
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
  }
}

}  // namespace
}  // namespace tavlod::http
