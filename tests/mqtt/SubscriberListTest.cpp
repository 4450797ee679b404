// Topic recognition, dispatch order, continue_ and subscription instructions
// of the subscriber collection.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/uKovaMQTTSubscriberList.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "support/CaseName.h"

namespace {

// One entry per handler run. group1 is copied while the handler runs, because the subscriber's
// match is overwritten by its next search.
struct Call {
  int subscriber;
  std::string topic;
  std::string group1;
};

// The server's collection, with handlers that record who ran.
class ServerCollection : public ::testing::Test {
 protected:
  // Ids start at 1 so that 0 can stand for "no subscriber" in the dispatch table. Only the second
  // subscriber gets a pattern; the first and third are recognised by comparing the whole topic.
  void SetUp() override {
    list.Add(std::string(mqtt::kTopicIsAlive), recorder(1));
    list.Add(std::string(mqtt::kTopicResumo), recorder(2), std::string(mqtt::kPatternResumo));
    list.Add(std::string(mqtt::kTopicReconsolidar), recorder(3));
  }

  // The handler keeps id by value and reaches calls through this. It leaves its last argument, the
  // continue flag, untouched, so dispatch ends with the first recorder that runs.
  mqtt::ProcOnHandle recorder(int id) {
    return
        [this, id](mqtt::TKovaSubscriber& s, const std::string& topic, const mqtt::Bytes&, bool&) {
          calls.push_back({id, topic, s.match().group(1)});
        };
  }

  // Subscribers are tried in the order they were added, and list[0] is the keep-alive one that
  // several tests below alter.
  mqtt::TKovaMQTTSubscriberList list;
  std::vector<Call> calls;
};

struct DispatchCase {
  const char* name;
  std::string topic;
  int expectedSubscriber;  // 0: none
  // Text captured by the pattern; empty when the topic was recognised by equality, where there is
  // no capture.
  std::string group1;
};

class DispatchTable : public ServerCollection,
                      public ::testing::WithParamInterface<DispatchCase> {};

// handle() must report whether a handler ran, and the recorder must show exactly one run. The
// topic handed to the handler has to be the full incoming one, not the part the pattern found.
TEST_P(DispatchTable, ReachesTheFirstRecognisingSubscriberOnly) {
  const auto& c = GetParam();
  const bool handled = list.handle(c.topic, mqtt::Bytes{'x'});
  EXPECT_EQ(handled, c.expectedSubscriber != 0);
  // Without this early return the checks below would index an empty vector for topics that nobody
  // recognises.
  if (c.expectedSubscriber == 0) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  // ASSERT rather than EXPECT, since calls[0] must exist for the lines that follow.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].subscriber, c.expectedSubscriber);
  EXPECT_EQ(calls[0].topic, c.topic);
  EXPECT_EQ(calls[0].group1, c.group1);
}

// The batch pattern is searched for anywhere in the topic, not compared with all of it. So
// "pre/IoT/S1/RESUMO/post" reaches subscriber 2 with "S1", "/IoT/a/b/RESUMO" captures "a/b" across
// the slash, and even "/IoT/x/RESUMOACK" is taken as a batch from "x". The other two subscribers
// need the exact text: one more level, as in "/IoT/SRV/ISALIVE/RC", or another letter case leaves
// the message unhandled.
INSTANTIATE_TEST_SUITE_P(
    Topics, DispatchTable,
    ::testing::Values(DispatchCase{"Batch", "/IoT/S00123/RESUMO", 2, "S00123"},
                      DispatchCase{"KeepAlive", "/IoT/SRV/ISALIVE", 1, ""},
                      DispatchCase{"Command", "/IoT/RC/RECONSOLIDAR", 3, ""},
                      DispatchCase{"PatternIsNotAnchoredDeeper", "/IoT/a/b/RESUMO", 2, "a/b"},
                      DispatchCase{"PatternIsNotAnchoredAck", "/IoT/x/RESUMOACK", 2, "x"},
                      DispatchCase{"PatternFoundInsideLongerTopic", "pre/IoT/S1/RESUMO/post", 2,
                                   "S1"},
                      DispatchCase{"KeepAliveReplyIsNotRecognised", "/IoT/SRV/ISALIVE/RC", 0, ""},
                      DispatchCase{"EqualityIsCaseSensitive", "/iot/srv/isalive", 0, ""},
                      DispatchCase{"WildcardFilterIsNotAPattern", "/IoT/+/RESUMO", 2, "+"},
                      DispatchCase{"EmptyTopic", "", 0, ""}),
    testsupport::caseName);

// A subscriber that is disabled or has no handler is passed over as if it did not recognise the
// topic, so handle() returns false when nobody else takes it.
TEST_F(ServerCollection, SkipsDisabledSubscribersAndThoseWithoutHandler) {
  list[0].setEnabled(false);
  EXPECT_FALSE(list.handle("/IoT/SRV/ISALIVE", {}));
  // Enabled again first, so that the next refusal can only come from the empty handler.
  list[0].setEnabled(true);
  list[0].onHandle = nullptr;
  EXPECT_FALSE(list.handle("/IoT/SRV/ISALIVE", {}));
  EXPECT_TRUE(calls.empty());

  // A later subscriber with the same topic takes it instead.
  list.Add("/IoT/SRV/ISALIVE", recorder(4));
  // list[0] is enabled but still has no handler, so the search must go past it to the subscriber
  // added last.
  EXPECT_TRUE(list.handle("/IoT/SRV/ISALIVE", {}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].subscriber, 4);
}

// Guards against the payload being treated as text on its way to the handler.
TEST_F(ServerCollection, PassesThePayloadBytesUnchanged) {
  mqtt::Bytes seen;
  // Replaces recorder(1), so this run adds nothing to calls and only the copied bytes are checked.
  list[0].onHandle = [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes& p, bool&) {
    seen = p;
  };
  // A zero byte would cut a C string short, 0xFF and a lone 0xC3 are not well-formed UTF-8, and
  // '|' and the line break have a meaning in the batch layout. All five bytes must arrive as they
  // are.
  const mqtt::Bytes payload = {0x00, 0xFF, 0xC3, '|', '\n'};
  ASSERT_TRUE(list.handle("/IoT/SRV/ISALIVE", payload));
  EXPECT_EQ(seen, payload);
}

// The instructions carry each subscriber's topic, not its pattern: the batch subscriber asks for
// the filter "/IoT/+/RESUMO", while its incoming messages are recognised by the regular
// expression.
TEST_F(ServerCollection, SubscribesTheThreeTopicsInOrder) {
  const mqtt::RSubsInstructions s = list.getSubscriptionInstructions();
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.topics, (std::vector<std::string>{"/IoT/SRV/ISALIVE", "/IoT/+/RESUMO",
                                                "/IoT/RC/RECONSOLIDAR"}));
  // SetUp passes no QoS to Add, so this also fixes the default.
  EXPECT_EQ(s.qos, std::vector<mqtt::QoS>(3, mqtt::QoS::AtMostOnce));
}

// topics and qos run in parallel: entry i of one belongs to entry i of the other. Leaving out a
// subscriber must drop it from both, or "/d" would be paired with the QoS of another topic.
TEST(SubscriptionInstructions, LeaveOutDisabledAndEmptyTopics) {
  mqtt::TKovaMQTTSubscriberList list;
  list.Add("/a", nullptr, {}, mqtt::QoS::AtLeastOnce);
  // Add returns the new subscriber by reference, which is why it can be disabled in the same
  // statement.
  list.Add("/b", nullptr).setEnabled(false);
  list.Add();  // enabled, but its topic is empty
  list.Add("/d", nullptr, {}, mqtt::QoS::ExactlyOnce);
  const mqtt::RSubsInstructions s = list.getSubscriptionInstructions();
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.topics, (std::vector<std::string>{"/a", "/d"}));
  EXPECT_EQ(s.qos, (std::vector<mqtt::QoS>{mqtt::QoS::AtLeastOnce, mqtt::QoS::ExactlyOnce}));
  EXPECT_EQ(mqtt::TKovaMQTTSubscriberList().getSubscriptionInstructions().count, 0);
}

// A new subscriber is enabled although its topic is empty; it is the call setTopic("") that
// disables it. Setting a real topic later does not undo that, so the caller has to use
// setEnabled(true).
TEST(Subscriber, EmptyTopicDisablesAndANewTopicDoesNotEnableAgain) {
  mqtt::TKovaSubscriber s;
  EXPECT_TRUE(s.enabled());
  // The type name stands in as display name while there is no topic.
  EXPECT_EQ(s.displayName(), "TKovaSubscriber");
  s.setTopic("");
  EXPECT_FALSE(s.enabled());
  s.setTopic("/x");
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.displayName(), "/x");
}

// The pattern is tried first and equality second. After a hit by equality match() still reports
// the failed search, so a handler must not take a recognised topic as proof that groups were
// captured.
TEST(Subscriber, FallsBackToEqualityWhenThePatternDoesNotMatch) {
  mqtt::TKovaSubscriber s;
  s.setTopic("/a/b");
  s.setMatchPattern("^zzz$");
  EXPECT_TRUE(s.matchesTopic("/a/b"));
  EXPECT_FALSE(s.match().success());
  EXPECT_FALSE(s.matchesTopic("/a/c"));
}

// Only the pattern's own ^ ties it to the start of the topic; a bare "IoT" is found in the middle
// of "x/IoT/x". The topic stays empty here, so equality cannot produce a hit.
TEST(Subscriber, AnchoredPatternIsAnchored) {
  mqtt::TKovaSubscriber s;
  s.setMatchPattern("^/IoT/");
  EXPECT_TRUE(s.matchesTopic("/IoT/x"));
  EXPECT_FALSE(s.matchesTopic("x/IoT/x"));
  s.setMatchPattern("IoT");
  EXPECT_TRUE(s.matchesTopic("x/IoT/x"));
}

// A failed search clears the earlier result: after the second topic group(1) is "", not the "S1"
// left from the first. Whoever needs a group must read it before the next search.
TEST(Subscriber, MatchHoldsTheLastSearchOnly) {
  mqtt::TKovaSubscriber s;
  s.setMatchPattern(std::string(mqtt::kPatternResumo));
  ASSERT_TRUE(s.matchesTopic("/IoT/S1/RESUMO"));
  EXPECT_EQ(s.match().group(1), "S1");
  EXPECT_FALSE(s.matchesTopic("/IoT/S2/OTHER"));
  EXPECT_FALSE(s.match().success());
  EXPECT_EQ(s.match().group(1), "");
}

// The new pattern has to compile before it replaces the old one. The last check shows that the old
// expression still works and not just its text: "a.b" is found in "xa-b", with the dot standing
// for the hyphen.
TEST(Subscriber, RejectsAPatternThatDoesNotCompileAndKeepsTheOldOne) {
  mqtt::TKovaSubscriber s;
  s.setMatchPattern("a.b");
  EXPECT_THROW(s.setMatchPattern("(unclosed"), std::invalid_argument);
  EXPECT_EQ(s.matchPattern(), "a.b");
  EXPECT_TRUE(s.matchesTopic("xa-b"));
}

// --- continue_ ---

struct ContinueCase {
  const char* name;
  // Its length also sets how many subscribers the test adds.
  std::vector<bool> setsContinue;  // per subscriber, all recognising
  // Indexes of the handlers that ran, in order.
  std::vector<int> expectedRuns;
};

class ContinueTable : public ::testing::TestWithParam<ContinueCase> {};

// All subscribers share the topic "/t", so the flag alone decides how far the message goes.
TEST_P(ContinueTable, LetsTheMessageGoOnUntilAHandlerClearsIt) {
  const auto& c = GetParam();
  mqtt::TKovaMQTTSubscriberList list;
  std::vector<int> runs;
  for (std::size_t i = 0; i < c.setsContinue.size(); ++i) {
    const bool set = c.setsContinue[i];
    // i and set are captured by value because they change or end with each round of the loop,
    // while the handlers run only after it.
    list.Add("/t", [&runs, i, set](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&,
                                   bool& continue_) {
      runs.push_back(static_cast<int>(i));
      // Handlers that do not touch continue_ leave it as it was.
      if (set) continue_ = true;
    });
  }
  EXPECT_TRUE(list.handle("/t", {}));
  EXPECT_EQ(runs, c.expectedRuns);
}

// The flag starts out false, so one handler is the normal case. Once set it carries over: with
// {true, false, false} handler 0 sets it, handler 1 leaves it alone, and handler 2 therefore still
// runs.
INSTANTIATE_TEST_SUITE_P(
    Flags, ContinueTable,
    ::testing::Values(ContinueCase{"NobodySetsIt", {false, false, false}, {0}},
                      ContinueCase{"FirstSetsIt", {true, false}, {0, 1}},
                      ContinueCase{"NotResetBetweenHandlers", {true, false, false}, {0, 1, 2}}),
    testsupport::caseName);

// Handler 0 sets the flag and handler 1 clears it, so handler 2 is not reached although it
// recognises the topic.
TEST(Dispatch, AHandlerCanClearContinueToStopTheChain) {
  mqtt::TKovaMQTTSubscriberList list;
  std::vector<int> runs;
  list.Add("/t", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool& c) {
    runs.push_back(0);
    c = true;
  });
  list.Add("/t", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool& c) {
    runs.push_back(1);
    c = false;
  });
  list.Add("/t", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool&) {
    runs.push_back(2);
  });
  EXPECT_TRUE(list.handle("/t", {}));
  EXPECT_EQ(runs, (std::vector<int>{0, 1}));
}

// With the flag set, the subscriber for "/other" is still checked against the topic and passed
// over; it neither runs nor ends the chain.
TEST(Dispatch, ContinueSkipsNonRecognisingSubscribers) {
  mqtt::TKovaMQTTSubscriberList list;
  std::vector<int> runs;
  list.Add("/t", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool& c) {
    runs.push_back(0);
    c = true;
  });
  list.Add("/other", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool&) {
    runs.push_back(1);
  });
  list.Add("/t", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool&) {
    runs.push_back(2);
  });
  EXPECT_TRUE(list.handle("/t", {}));
  EXPECT_EQ(runs, (std::vector<int>{0, 2}));
}

// The running handler belongs to the very list it extends. Dispatch must therefore survive the
// list growing under it, and must look at the current length rather than one taken at the start.
TEST(Dispatch, AHandlerMayAddSubscribersWhileDispatching) {
  mqtt::TKovaMQTTSubscriberList list;
  int added = 0;
  list.Add("/t", [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes&, bool& c) {
    // A hundred additions are meant to outgrow small initial storage. The added handlers ignore
    // their flag, so it keeps the value the first handler gives it.
    for (int i = 0; i < 100; ++i) list.Add("/t", [&](auto&, auto&, auto&, bool&) { ++added; });
    c = true;
  });
  EXPECT_TRUE(list.handle("/t", {}));
  // continue_ stays set, so every subscriber added meanwhile gets it too.
  EXPECT_EQ(added, 100);
  EXPECT_EQ(list.Count(), 101u);
}

}  // namespace
