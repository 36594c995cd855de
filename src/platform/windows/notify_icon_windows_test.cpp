/*
 * Tests NotificationAreaTooltip and tooltip_units against a RecordingNotifyIconApi that stores
 * every NotifyIconTip it receives and returns a preset refusal. They check that each set makes one
 * call carrying the given window, id and flags, that long texts are cut without splitting a
 * surrogate pair, and that refusals and invalid UTF-8 become errors.
 */
#include "platform/windows/notify_icon_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::platform::windows {
namespace {

class RecordingNotifyIconApi final : public NotifyIconApi {
 public:
  // calls is held by reference, so the vector must outlive the api; with no refusal given, every
  // modify succeeds.
  explicit RecordingNotifyIconApi(std::vector<NotifyIconTip>& calls, std::optional<std::string> refusal = {})
      : calls_(calls), refusal_(std::move(refusal)) {}
  std::optional<std::string> modify(const NotifyIconTip& tip) override {
    calls_.push_back(tip);
    return refusal_;
  }

 private:
  std::vector<NotifyIconTip>& calls_;
  std::optional<std::string> refusal_;
};

TEST(NotificationAreaTooltip, EachTextIsOneModifyOfTheIconsTip) {
  std::vector<NotifyIconTip> calls;
  NotificationAreaTooltip tip(std::make_unique<RecordingNotifyIconApi>(calls), 0x1234, 7);
  // The two-byte and three-byte UTF-8 sequences each become one UTF-16 unit, as the expected tips
  // below show.
  ASSERT_TRUE(tip.set("Quorvel - Connected to S\xC3\xA3o Paulo"));
  ASSERT_TRUE(tip.set("Quorvel - Connecting\xE2\x80\xA6"));
  EXPECT_EQ(calls, (std::vector<NotifyIconTip>{
                       {0x1234, 7, kNifTip | kNifShowTip, u"Quorvel - Connected to S\u00e3o Paulo"},
                       {0x1234, 7, kNifTip | kNifShowTip, u"Quorvel - Connecting\u2026"},
                   }));
}

TEST(NotificationAreaTooltip, LongTextsAreCutAtACharactersBoundary) {
  const std::string ascii(126, 'a');
  const struct {
    const char* what;
    std::string text;
    std::u16string units;
  } rows[] = {
      {"fits", ascii + "b", std::u16string(126, u'a') + u"b"},
      {"one too many", ascii + "bc", std::u16string(126, u'a') + u"b"},
      // U+1F30D is a surrogate pair; at units 127 and 128 it would be cut in half.
      {"pair at the edge", ascii + "\xF0\x9F\x8C\x8D", std::u16string(126, u'a')},
      {"pair inside", std::string(125, 'a') + "\xF0\x9F\x8C\x8D" + "zz", std::u16string(125, u'a') + u"\U0001F30D"},
  };
  // In the "pair inside" row, 125 'a' plus the two-unit pair make exactly 127 units, so both 'z'
  // are dropped and the pair stays whole.
  for (const auto& row : rows) {
    auto units = tooltip_units(row.text);
    ASSERT_TRUE(units) << row.what;
    EXPECT_EQ(*units, row.units) << row.what;
    EXPECT_LE(units->size(), kMaxTipUnits) << row.what;
  }
  // A lone lead byte at the end is not UTF-8, so no units come back.
  EXPECT_FALSE(tooltip_units("bad \xC3"));
}

TEST(NotificationAreaTooltip, RefusalsAndBadTextAreErrors) {
  std::vector<NotifyIconTip> calls;
  NotificationAreaTooltip refused(std::make_unique<RecordingNotifyIconApi>(calls, "the shell refused the change"), 1, 1);
  auto shown = refused.set("Quorvel - Disconnected");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().display(), "Failed to set the tray tooltip: the shell refused the change");
  auto bad = refused.set("\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(calls.size(), 1u) << "a text that is not UTF-8 reaches no call";
}

}  // namespace
}  // namespace quorvel::platform::windows
