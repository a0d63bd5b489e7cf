/*
 * Drives the acknowledgements view through its public methods and checks the title, link and
 * licence text it reports. The tests build their views from a fixed list, so the results don't
 * depend on what the app really acknowledges. The fixture makes sure a widget application exists
 * before a test body constructs a widget.
 */
#include "Mac/UI/Settings/AcknowledgementsView.h"

#include <gtest/gtest.h>

#include <QListWidget>

#include "Mac/UI/testing/Screenshot.h"

namespace tavlo {
namespace {

// The entries differ in the path they take: a web address with a hard-wrapped licence, a host-less
// address under a name that looks like markup, and an address with a space in its host, which
// doesn't parse.
std::vector<Acknowledgement> entries() {
  return {
      {"nlohmann/json", "https://github.com/nlohmann/json", "MIT",
       "MIT License\n\nPermission is hereby granted, free of charge, to any person obtaining a "
       "copy\nof this software and associated documentation files (the \"Software\"), to deal\n"
       "in the Software without restriction.\n\nTHE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT "
       "WARRANTY OF ANY KIND."},
      {"Mail <b>list</b>", "mailto:someone@example.org", "Public domain", "Take it.\r\n  Really."},
      {"No link", "http://exa mple.org", "BSD-3-Clause", "Text."},
  };
}

class AcknowledgementsViewTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureWidgetApplication(); }
};

TEST_F(AcknowledgementsViewTest, ListsEveryEntryAndOpensItsLicence) {
  AcknowledgementsView view(entries());
  view.resize(420, 360);
  EXPECT_EQ(view.title(), "Acknowledgements");
  EXPECT_EQ(view.rows(), 3);
  testing::saveScreenshot(view, "acknowledgements-list");

  view.open(0);
  EXPECT_EQ(view.title(), "nlohmann/json");
  EXPECT_TRUE(view.linkText().contains("github.com"));
  // Reflowing turns a single line break into a space and keeps a blank line as a paragraph break,
  // so "a copy\nof this" reads "a copy of this".
  EXPECT_EQ(view.licenceText().toStdString(),
            "MIT License\n\nPermission is hereby granted, free of charge, to any person obtaining "
            "a copy of this software and associated documentation files (the \"Software\"), to "
            "deal in the Software without restriction.\n\nTHE SOFTWARE IS PROVIDED \"AS IS\", "
            "WITHOUT WARRANTY OF ANY KIND.");
  testing::saveScreenshot(view, "acknowledgements-licence");

  view.back();
  EXPECT_EQ(view.title(), "Acknowledgements");
}

TEST_F(AcknowledgementsViewTest, LinksOnlyAddressesThatParseAndShowsNamesAsTheyStand) {
  AcknowledgementsView view(entries());
  view.open(1);
  EXPECT_EQ(view.title(), "Mail <b>list</b>");  // plain text, never markup
  EXPECT_TRUE(
      view.linkText().contains("mailto:someone@example.org"));  // no host: the whole address
  // The "\r\n" and the two spaces of indent after it collapse into one space.
  EXPECT_EQ(view.licenceText(), "Take it. Really.");
  view.open(2);
  EXPECT_EQ(view.linkText(), "");
  view.open(7);  // out of the list: nothing changes
  EXPECT_EQ(view.title(), "No link");
}

TEST_F(AcknowledgementsViewTest, ClickingARowOpensIt) {
  AcknowledgementsView view(entries());
  view.resize(420, 360);
  view.show();
  auto* list = view.findChild<QListWidget*>();
  ASSERT_NE(list, nullptr);
  // Emitting the list's own signal stands in for a mouse click, so the test needs no row
  // coordinates. Item 1 must open entry 1.
  emit list->itemClicked(list->item(1));
  EXPECT_EQ(view.title(), "Mail <b>list</b>");
}

TEST_F(AcknowledgementsViewTest, NoEntriesShowsOnlyTheTitle) {
  // The empty vector is passed explicitly because the default argument would load the real list.
  AcknowledgementsView view(std::vector<Acknowledgement>{});
  EXPECT_EQ(view.rows(), 0);
  EXPECT_EQ(view.title(), "Acknowledgements");
}

}  // namespace
}  // namespace tavlo
