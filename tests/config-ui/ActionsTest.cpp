// The action list every window core uses, the error handler and the font choice.

#include "config-ui/ActionsU.h"
#include "config-ui/dmReflectorU.h"
#include "config-ui/frmTarnwickU.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

TEST(ActionListTest, TriggerRunsTheUpdateFirstAndADisabledActionDoesNothing) {
    TActionList actions;
    bool enabled = false;
    int runs = 0;
    std::vector<std::pair<int, TActionState>> changes;
    actions.SetOnChange(
        [&](int AAction, const TActionState& AState) { changes.emplace_back(AAction, AState); });
    actions.Add(
        7, "Go", 5, [&] { ++runs; }, [&](TActionState& AState) { AState.Enabled = enabled; });
    // Trigger calls the update before it decides. The update turns Enabled off, which is reported
    // as the one change, and the action is not run.
    EXPECT_FALSE(actions.Trigger(7));
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].second, (TActionState{"Go", 5, false}));
    enabled = true;
    EXPECT_TRUE(actions.Trigger(7));
    EXPECT_EQ(runs, 1);
    // An update that changes nothing tells nobody.
    actions.UpdateAll();
    // The second entry comes from the Trigger that enabled the action again; UpdateAll found the
    // same state and added none.
    EXPECT_EQ(changes.size(), 2u);
}

TEST(ActionListTest, CallHandlerShowsAnEscapedFailureAndGoesOn) {
    std::string shown;
    // The exception must end inside CallHandler, with its text passed to the callback; if it got
    // out, the test would fail.
    CallHandler([] { throw std::runtime_error("Unable to write to x"); },
                [&](const std::string& AMessage) { shown = AMessage; });
    EXPECT_EQ(shown, "Unable to write to x");
}

TEST(FontChoiceTest, SegoeThenRobotoOnWindowsSixOrLater) {
    // "Roboto Lt" wins when both fonts are installed, in spite of the order in the test's name. An
    // empty result means neither was found or the version is below 6.
    const struct {
        bool Version6;
        std::set<std::string_view> Installed;
        const char* Font;
    } cases[] = {
        {true, {"Segoe UI"}, "Segoe UI"},       {true, {"Segoe UI", "Roboto Lt"}, "Roboto Lt"},
        {true, {"Roboto Lt"}, "Roboto Lt"},     {true, {"DejaVu Sans"}, ""},
        {false, {"Segoe UI", "Roboto Lt"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            UIFontName(c.Version6, [&](std::string_view AName) { return c.Installed.count(AName) > 0; }),
            c.Font);
}

TEST(CreditsTest, ScrollsUpTwoPixelsATickAndLoopsFromTheBottomEdge) {
    TCredits credits;
    credits.Reset(100);
    EXPECT_EQ(credits.Offset, 100);
    credits.Tick(100, 30);
    EXPECT_EQ(credits.Offset, 98);
    // Wholly past the top only when its last pixel row has left.
    credits.Offset = -30;
    credits.Tick(100, 30);
    EXPECT_EQ(credits.Offset, 100);
    // The position is tested before the step: text 30 high at -28 moves to -30 and stays there for
    // one tick, and the next tick puts it back at 100.
    credits.Offset = -28;
    credits.Tick(100, 30);
    EXPECT_EQ(credits.Offset, -30);
    EXPECT_EQ(TCredits::ScrollInterval, 50);
}

} // namespace
