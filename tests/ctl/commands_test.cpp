#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <sstream>

#include "ctl/appliance.h"
#include "ctl/context.h"
#include "ctl/output.h"
#include "host/rpc/json.h"
#include "tests/ctl/testhost.h"
#include "tests/host/client.h"
#include "tests/host/folder.h"
#include "tests/places.h"

namespace Ctl {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string kExample = Places::sourceFolder() + "/examples/switch-1u.json";

class Commands : public testing::Test, protected TestHost {
 protected:
  void loadExample() { ASSERT_EQ(ctl({"load", kExample}).status, 0); }
  Json setting(const std::string& led) { return attributes(ledPath(led)).value("lightSetting", Json()); }
};

TEST_F(Commands, DumpReproducesTheLoadedFile) {
  loadExample();
  pinIs("sys_r", 1);
  EXPECT_TRUE(ctl({"dump"}).out == contentOf(kExample));
  EXPECT_THAT(ctl({"dump", "--all"}).out, HasSubstr("config/sys_r"));
}

TEST_F(Commands, LoadReplaceTouchesOnlyTheFilesPaths) {
  loadExample();
  const std::string leds = folder.at("leds.json"), empty = folder.at("empty.json");
  contentIs(leds, ctl({"dump", "hardware/led/config"}).out);
  contentIs(empty, "{}");
  put("hardware/led/config/leds/Old", kLedType, Json::object());
  ctl({"led", "off", "Fan1"});
  ctl({"del", ledPath("Fan2")});
  const std::string before = ctl({"dump"}).out;
  const std::string expected =
      "add    hardware/led/config/leds/Fan2\nchange hardware/led/config/leds/Fan1\n"
      "remove hardware/led/config/leds/Old\n" +
      leds + ": 59 entities";
  EXPECT_EQ(ctl({"load", "--replace", "--dry-run", leds}).out,
            expected + "; 1 added, 1 changed, 1 removed; dry run, nothing is written\n");
  EXPECT_EQ(ctl({"load", "--replace", empty}).status, 1);
  EXPECT_EQ(ctl({"load", leds, folder.at("")}).status, 1);
  EXPECT_TRUE(ctl({"dump"}).out == before);
  EXPECT_EQ(ctl({"load", "--replace", leds}).out, expected + " loaded; 1 added, 1 changed, 1 removed\n");
  EXPECT_TRUE(ctl({"dump"}).out == contentOf(kExample)) << "mappings stay";
  EXPECT_EQ(ctl({"load", "--replace", "--force", empty}).status, 0);
  EXPECT_EQ(ctl({"dump"}).out, "{\n}\n");
}

Json manyLeds(int count) {
  Json many = {{Paths::kLeds, {{"type", kLedDirType}, {"palette", "default"}}}};
  for (int i = 0; i < count; ++i)
    many[ledPath("L" + std::to_string(i))] = {{"type", kLedType}, {"lightSetting", {{"red", true}}}};
  return many;
}

TEST_F(Commands, MoreThanAMessageIsOneBatch) {
  const std::string file = folder.at("many.json"), wrong = folder.at("wrong.json");
  const Json many = manyLeds(3'000);
  Json bad = many;
  bad["z"] = {{"type", "No::Such"}};
  contentIs(file, many.dump());
  contentIs(wrong, bad.dump());
  EXPECT_THAT(ctl({"load", wrong}).err, HasSubstr("wrong.json:1: z: type 'No::Such' is unknown"));
  EXPECT_EQ(host.store.entities(), 0U);
  ASSERT_EQ(ctl({"load", file}).err, "");
  EXPECT_EQ(host.store.last.size(), 2U + 2 * 3'000);
  EXPECT_TRUE(Json::parse(ctl({"dump"}).out) == many);
  EXPECT_EQ(ctl({"led", "set", "L*", "green"}).status, 0);
  EXPECT_EQ(host.store.last.size(), 3'000U);
}

// It is sent again where an entity comes long after those under it.
TEST_F(Commands, WhatIsSentWhileAFileIsReadLeavesNothingIfTheRestIsWrong) {
  const std::string file = folder.at("late.json"), wrong = folder.at("wrong.json");
  contentIs(file, manyLeds(3'000).dump());
  ASSERT_EQ(ctl({"load", file}).err, "");
  const std::string dumped = ctl({"dump"}).out;
  const std::string first = dumped.substr(4, dumped.find('\n', 4) - 5);
  const std::string others = dumped.substr(dumped.find('\n', 4), dumped.size() - dumped.find('\n', 4) - 3);
  contentIs(wrong, '{' + others + ",\n" + first);
  contentIs(file, '{' + others + ",\n" + first + '}');
  EXPECT_EQ(ctl({"del", Paths::kLeds}).status, 0);
  EXPECT_THAT(ctl({"load", wrong}).err, HasSubstr("wrong.json:3002:"));
  EXPECT_EQ(host.store.entities(), 0U);
  EXPECT_EQ(ctl({"load", file}).err, "");
  EXPECT_TRUE(ctl({"dump"}).out == dumped);
}

// Records the light settings of an LED, in order.
struct Settings : Statedb::Subscriber {
  void onSnapshot(const Statedb::Records&) override {}
  void onChanges(const Statedb::Changes& changes) override {
    for (const auto& change : changes) all.push_back(Json::parse(Host::jsonText(change.row.value)));
  }
  std::vector<Json> all;
};

TEST_F(Commands, LedsInStepAreSteadyFirst) {
  loadExample();
  EXPECT_THAT(ctl({"led", "set", "Fan1", "red", "--in-step"}).err, HasSubstr("add --flash SECONDS"));
  ctl({"led", "set", "Fan1", "--flash", "90"});
  EXPECT_THAT(ctl({"led", "set", "Fan1", "--flash", "1", "--in-step"}).err,
              HasSubstr("every 90 s, and stops"));
  ctl({"led", "set", "Fan1", "green", "--flash", "1ms"});
  Settings settings;
  host.store.subscribe(Statedb::Path(ledPath("Fan1")), settings);
  EXPECT_EQ(ctl({"led", "set", "Fan1", "red", "--flash", "500ms", "--in-step"}).err, "");
  host.store.unsubscribe(settings);
  EXPECT_EQ(settings.all, (std::vector<Json>{{{"red", true}}, {{"red", true}, {"flashInterval", 0.5}}}));
}

TEST_F(Commands, CheckNamesWhatLeavesLedsDark) {
  const std::string file = folder.at("board.json");
  const auto checked = [&](const Json& more, const std::vector<std::string>& options = {}) {
    Json board = {
        {ledPath("A"), {{"type", kLedType}, {"lightSetting", {{"green", true}}}}},
        {mapPath("A"), {{"type", kMapType}, {"gpioGreenName", {"a"}}, {"ready", true}}},
        {Paths::kWirings, {{"type", "Zel::Dir"}}},
        {std::string(Paths::kWirings) + "/a", {{"type", "Hardware::Gpio::GpioLineInit"}, {"line", "1"}}}};
    board.update(more);
    contentIs(file, board.dump(1));
    std::vector<std::string> words{"check", file};
    words.insert(words.end(), options.begin(), options.end());
    return run(words);
  };
  const auto led = [](const Json& setting) { return Json{{"type", kLedType}, {"lightSetting", setting}}; };
  const auto map = [](const char* colour, const char* pin) {
    return Json{{"type", kMapType}, {colour, {pin}}, {"ready", true}};
  };
  const std::string wiring = std::string(Paths::kWirings) + "/b";
  const std::pair<Json, std::string> errors[] = {
      {{{ledPath("B"), led({{"red", true}})}}, "leds/B: the LED has no mapping"},
      {{{ledPath("A"), led({{"red", true}})}}, "leds/A: is set to red, for which the LED has no pin"},
      {{{mapPath("B"), map("gpioRedName", "a")}}, "gpioLeds/B: note: pin a is also one of A"},
      {{{mapPath("B"), map("gpioRedName", "b")}}, "gpioLeds/B: pin b has no line; add " + wiring},
      {{{wiring, {{"type", "Hardware::Gpio::GpioLineInit"}, {"line", "1"}}}},
       "line 1 of any chip is wired to pin a"},
      {{{ledPath("A"), led({{"flashInterval", -1}})}}, "flashInterval: found a whole number (-1), expected"},
      {{{ledPath("A"), {{"type", kLedType}, {"colour", "red"}}}}, "'colour' is no attribute"},
      {{{"x", {{"type", "No::Such"}}}}, "x: type 'No::Such' is unknown"},
  };
  EXPECT_EQ(checked(Json::object()).err, "");
  for (const auto& [more, text] : errors) {
    const Outcome found = checked(more, {"--strict"});
    EXPECT_EQ(found.status, 1) << text;
    EXPECT_THAT(found.out, testing::ContainsRegex("board.json:[0-9]+: ")) << text;
    EXPECT_THAT(found.out, HasSubstr(text));
  }
  Json unready = map("gpioGreenName", "a");
  unready["ready"] = false;
  EXPECT_EQ(checked({{mapPath("A"), unready}}).status, 0);
  EXPECT_EQ(checked({{mapPath("A"), unready}}, {"--strict"}).status, 1);
}

TEST_F(Commands, CheckNamesRequestsAndRulesWithoutEffect) {
  const std::string file = folder.at("policy.json");
  const std::string request = std::string(Paths::kRequests) + "/a", rule = std::string(Paths::kRules) + "/a";
  const auto checked = [&](const std::string& path, const char* type, Json attributes) {
    attributes["type"] = std::string("Hardware::Led::") + type;
    contentIs(file, Json{{ledPath("Fan1"), {{"type", kLedType}}}, {path, attributes}}.dump(1));
    return run({"check", "--strict", file});
  };
  const Json good = {
      {"fact", "facts/link/swp*"}, {"attribute", "carrier"}, {"value", false}, {"led", "Fan*"}};
  EXPECT_EQ(checked(rule, "LightRule", good).err, "");
  EXPECT_EQ(
      checked(rule, "LightRule", {{"fact", "facts/fan/f*"}, {"comparison", "missing"}, {"led", "Fan1/2"}})
          .err,
      "");
  const std::pair<Json, const char*> rules[] = {
      {{{"attribute", "carier"}}, "a Facts::Link has no attribute 'carier'; nearest: carrier"},
      {{{"value", "down"}}, "compares 'carrier', which is true or false, with \"down\"; give true or false"},
      {{{"comparison", "above"}}, "'above' needs a number as its value, found false"},
      {{{"comparison", "over"}}, "expected \"is\", \"isNot\""},
      {{{"attribute", ""}}, "names no attribute of the fact"},
      {{{"fact", "facts/link/swp1"}}, "has a '*', but the fact 'facts/link/swp1' has none"},
      {{{"fact", "facts/*/swp1"}}, "only its last component may have a '*'"},
      {{{"fact", "link/swp*"}}, "'link/swp*' is no path of a fact: 'facts/DIRECTORY/FACT'"},
      {{{"fact", "facts/links/swp*"}},
       "note: the facts agent publishes nothing under 'facts/links'; nearest: link"},
      {{{"led", "Lamp*"}}, "no LED matches 'Lamp*'; known: Fan1"},
      {{{"led", "Fan*/*"}}, "has more than one '*'"},
      {{{"priority", 500}}, "found a whole number (500), expected \"base\""},
      {{{"for", -1}}, "for: found a whole number (-1), expected seconds"},
      {{{"fact", "facts/fan/f*"}, {"attribute", "alarm"}}, "note: is dark while `pinlampctl darken` lasts"},
      {{{"lightSetting", {{"red", true}, {"flashInterval", 0.1}}}}, "which people take for `identify`"}};
  for (const auto& [change, text] : rules) {
    Json changed = good;
    changed.update(change);
    const Outcome found = checked(rule, "LightRule", changed);
    EXPECT_EQ(found.status, 1) << text;
    EXPECT_THAT(found.out, AllOf(HasSubstr(rule), HasSubstr(text)));
  }
  const std::pair<Json, const char*> requests[] = {
      {{{"leds", Json::array()}}, "names no LED"},
      {{{"leds", {"Fna1"}}}, "no LED is named 'Fna1'; nearest: Fan1"},
      {{{"leds", {"*"}}, {"skip", {"Lamp*"}}}, "no LED matches 'Lamp*'"},
      {{{"leds", {"*"}}, {"lasts", 5}}, "note: comes back for 5 s at every start"}};
  for (const auto& [attributes, text] : requests)
    EXPECT_THAT(checked(request, "LightRequest", attributes).out, AllOf(HasSubstr(request), HasSubstr(text)));
  EXPECT_THAT(checked(rule, "LightRequest", {}).out,
              HasSubstr("is a Hardware::Led::LightRequest; what is here"));
}

TEST_F(Commands, RefusedLoadNamesTheLineOfEveryError) {
  const std::string file = folder.at("bad.json");
  contentIs(file, R"({
"a": {"type": "Hardware::Gpio::CorvelPinConfig", "value": 1},
"b": {"type": "Hardware::Gpio::CorvelPinConfig", "value": "high"},
"c": {"type": "No::Such"}
})");
  const Outcome refused = ctl({"load", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, testing::ContainsRegex("bad.json:3: b value: .*\n.*bad.json:4: c: .*'No::Such'"));
  EXPECT_EQ(host.store.entities(), 0U);
}

TEST_F(Commands, RefusedLoadQuotesNulToTheEndOfTheError) {
  const std::string file = folder.at("nul.json");
  contentIs(file, R"({"a": {"type": "No\u0000Such"}})");
  EXPECT_THAT(ctl({"load", file}).err, HasSubstr(":1: a: type 'No\\x00Such' is unknown\n"));
}

TEST_F(Commands, StoreCheckFailsWhereTheServerIsNotReady) {
  const Outcome unreached = run({"store", "check", "redis-unix:/nowhere"});
  EXPECT_EQ(unreached.status, 1);
  EXPECT_THAT(unreached.out, StartsWith("WRONG  server  /nowhere: no such file or directory"));
  EXPECT_THAT(unreached.err, HasSubstr("is not ready to keep a state database: 1 wrong, 0 notes"));
  const Outcome json = run({"store", "check", "--json", "redis-unix:/nowhere"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(Json::parse(json.out).at(0).at("result"), "wrong");
  const Outcome usage = run({"store", "check", "redis://user:secret@db1"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, AllOf(HasSubstr("passwordFile"), Not(HasSubstr("secret"))));
}

TEST_F(Commands, LedSetTakesNamesAndPatterns) {
  loadExample();
  EXPECT_EQ(ctl({"led", "set", "Status", "Ethernet3*", "red", "green", "--flash", "0.5"}).status, 0);
  const Json expected{{"red", true}, {"green", true}, {"flashInterval", 0.5}};
  for (const char* led : {"Status", "Ethernet3/1", "Ethernet30/1"}) EXPECT_EQ(setting(led), expected) << led;
  EXPECT_EQ(setting("Ethernet4/1"), Json({{"green", true}}));
}

TEST_F(Commands, LedSetKeepsOtherMembers) {
  put(ledPath("A"), kLedType,
      {{"lightSetting", {{"red", true}, {"brightness", 40}, {"flashInterval", 2.0}}}});
  ctl({"led", "set", "A", "--flash", "1"});
  EXPECT_EQ(setting("A"), Json({{"red", true}, {"brightness", 40}, {"flashInterval", 1.0}}));
  ctl({"led", "set", "A", "yellow"});
  EXPECT_EQ(setting("A"), Json({{"yellow", true}, {"brightness", 40}})) << "colours alone mean steady";
  ctl({"led", "off", "A"});
  EXPECT_EQ(setting("A"), Json({{"brightness", 40}}));
}

TEST_F(Commands, MapAndLedSetWorkOnAnEmptyDatabase) {
  EXPECT_EQ(ctl({"map", "set", "X/1", "--green", "g1", "g2", "--red", "r", "--ready"}).status, 0);
  EXPECT_EQ(ctl({"led", "set", "X/1", "green"}).status, 0);
  EXPECT_EQ(attributes(mapPath("X/1")),
            Json({{"gpioGreenName", {"g1", "g2"}}, {"gpioRedName", {"r"}}, {"ready", true}}));
  EXPECT_EQ(setting("X/1"), Json({{"green", true}}));
  EXPECT_TRUE(attributes(Paths::kLeds).is_object() && attributes(Paths::kMappings).is_object());
  ctl({"map", "set", "X/1", "--red", "", "--no-ready"});
  EXPECT_EQ(attributes(mapPath("X/1")),
            Json({{"gpioGreenName", {"g1", "g2"}}, {"gpioRedName", Json::array()}, {"ready", false}}));
  EXPECT_EQ(ctl({"map", "del", "X*"}).status, 0);
  EXPECT_TRUE(attributes(mapPath("X/1")).is_null());
}

TEST_F(Commands, RewireDeletesAndRecreatesTheMapping) {
  ctl({"map", "set", "X", "--green", "g", "s", "--ready"});
  ctl({"map", "set", "Y", "--red", "s", "--ready"});
  EXPECT_EQ(ctl({"map", "set", "X", "--green", "s", "g"}).err, "") << "the same pins";
  EXPECT_THAT(ctl({"map", "set", "X", "--red", "r"}).err, HasSubstr("map set X --rewire\n"));
  EXPECT_THAT(ctl({"map", "set", "X", "--green", "g2", "s", "--rewire"}).err, HasSubstr("as well: Y\n"));
  const auto removes = [&] {
    return std::ranges::count(host.store.last, Statedb::Change::del(mapPath("X")));
  };
  EXPECT_EQ(removes(), 1);
  EXPECT_EQ(attributes(mapPath("X")),
            Json({{"gpioGreenName", {"g2", "s"}}, {"gpioRedName", {"r"}}, {"ready", true}}));
  EXPECT_EQ(ctl({"map", "set", "New", "--green", "n", "--rewire"}).status, 0);
  EXPECT_EQ(removes(), 0);
}

TEST_F(Commands, MapSetRefusesWhatWouldDriveNothing) {
  ctl({"map", "set", "X", "--green", "g", "--ready"});
  put(ledPath("Bay[1]"), kLedType, Json::object());
  const std::tuple<std::vector<std::string>, int, const char*> cases[] = {
      {{"map", "set", "New"},
       1,
       "New has no mapping, and no pins are given; such as: pinlampctl map set New "},
      {{"map", "set", "New", "--green", "", "--ready"}, 1, "no pins are given"},
      {{"map", "set", "X"}, 1, "neither pins nor --ready are given for X; such as"},
      {{"map", "set", "X*", "--green", "p"}, 1, "'X*' is a pattern"},
      {{"map", "set", "X", "p", "q"},
       2,
       "'p' has no colour; put it before the pins, such as: map set X --green p q"},
      {{"map", "set", "X", "--no-ready"}, 0, ""},
      {{"map", "set", "X", "--rewire"}, 0, ""},
      {{"map", "set", "Bay[1]", "--red", "b", "g"}, 0, "note: pins that other LEDs have, too: g (X)\n"}};
  for (const auto& [arguments, status, text] : cases) {
    const Outcome outcome = ctl(arguments);
    EXPECT_EQ(outcome.status, status) << testing::PrintToString(arguments);
    EXPECT_THAT(outcome.err, HasSubstr(text));
  }
}

TEST_F(Commands, LedSetNotesWhatStaysDark) {
  ctl({"map", "set", "A", "--green", "a"});
  ctl({"led", "set", "A", "green"});
  put(ledPath("B"), kLedType, Json::object());
  EXPECT_EQ(ctl({"led", "set", "*", "red"}).err,
            "note: no mapping, so no pins: B\nnote: mapping not ready, so not driven: A\n"
            "note: no pin for a colour that is set: A\n");
  EXPECT_EQ(ctl({"led", "off", "A", "B"}).err, "");
}

TEST_F(Commands, LedSetReadsOnlyTheLedsItNames) {
  loadExample();
  host.store.reads.clear();
  EXPECT_EQ(ctl({"led", "set", "Fan1", "Fan2", "red"}).err, "");
  EXPECT_THAT(host.store.reads, testing::UnorderedElementsAre(ledPath("Fan1"), mapPath("Fan1"),
                                                              ledPath("Fan2"), mapPath("Fan2")));
}

TEST_F(Commands, OutputEscapesControlCharacters) {
  const std::string evil =
      "A\x1b[2J\n\xc2\x9b"
      "31m\u202e";
  put(ledPath(evil), kLedType, {{"lightSetting", {{"green", true}}}, {"theme", evil}});
  put(mapPath(evil), kMapType, {{"gpioRedName", {evil}}, {"ready", true}});
  const std::vector<std::string> commands[] = {{"led", "set", evil, "green"},
                                               {"led", "set", evil, "green"},
                                               {"led", "list"},
                                               {"led", "list", "--json"},
                                               {"map", "list"},
                                               {"map", "list", "--json"},
                                               {"panel", "--once"},
                                               {"get", "hardware/led/config/leds"},
                                               {"get", ledPath(evil)},
                                               {"get", ledPath(evil), "theme"},
                                               {"dump"},
                                               {"led", "set", "B" + evil, "red"},
                                               {"del", "x" + evil},
                                               {evil},
                                               {"complete", "led", "set", ""}};
  for (const auto& words : commands) {
    const Outcome outcome = ctl(words);
    const std::string all = outcome.out + outcome.err;
    EXPECT_EQ(all.find('\x1b'), all.npos) << testing::PrintToString(words);
    EXPECT_EQ(all.find("\xc2\x9b"), all.npos) << testing::PrintToString(words);
    EXPECT_EQ(all.find("\u202e"), all.npos) << testing::PrintToString(words);
    EXPECT_EQ(all.find("\n\xc2"), all.npos);
  }
  EXPECT_EQ(Json::parse(ctl({"led", "list", "--json"}).out)[0].at("name"), evil) << "JSON reads back";
}

TEST_F(Commands, LedListShowsSettingsPinsAndLitColours) {
  loadExample();
  pinIs("psu2_r", 1);
  pinIs("psu2_g", 0);
  EXPECT_THAT(ctl({"led", "list", "PowerSupply2"}).out,
              HasSubstr("PowerSupply2  red      red    green:psu2_g=0 red:psu2_r=1"));
  EXPECT_THAT(ctl({"led", "list", "Beacon"}).out, HasSubstr("green, flash 1 s  -"));
  const Outcome stale = ctl({"led", "list", "PowerSupply2", "--json"});
  EXPECT_EQ(Json::parse(stale.out)[0].at("stale"), true);
  EXPECT_EQ(stale.err, "note: no LED agent runs: the pins stay as they are, whatever is set\n");
  EXPECT_THAT(ctl({"panel", "--once"}).out, HasSubstr("PowerSupply2    red           red\n"));
}

TEST_F(Commands, GetShowsAnEntityAnAttributeOrChildren) {
  loadExample();
  EXPECT_THAT(ctl({"get", "hardware/led/config"}).out,
              StartsWith("hardware/led/config  Hardware::Led::LedSystemConfigDir\n  palette = \"default\"\n  "
                         " leds/  58 below\n"));
  EXPECT_EQ(ctl({"get", ledPath("Fan1"), "ledAttribute"}).out, "fan tray 1\n");
  EXPECT_EQ(ctl({"get", ledPath("Fan1"), "lightSetting", "--json"}).out, "{\"green\": true}\n");
  EXPECT_THAT(ctl({"get", "hardware"}).out, HasSubstr("\n   gpio/  59 below\n   led/   88 below\n"));
}

TEST_F(Commands, SetTakesJsonOrABareString) {
  loadExample();
  const std::tuple<const char*, const char*, Json> cases[] = {
      {"lightSetting", "{\"red\": true}", {{"red", true}}},
      {"theme", "dark side", "dark side"},
      {"mode", "[\"a\"]", {"a"}}};
  for (const auto& [attribute, text, value] : cases) {
    EXPECT_EQ(ctl({"set", ledPath("Fan1"), attribute, text}).err, "");
    EXPECT_EQ(attributes(ledPath("Fan1")).value(attribute, Json()), value);
  }
  EXPECT_EQ(ctl({"del", ledPath("Fan1")}).status, 0);
  EXPECT_TRUE(attributes(ledPath("Fan1")).is_null());
}

TEST_F(Commands, WatchBeginsWithWhatIsThereAndTellsThatNothingIs) {
  pinIs("p", 1);
  const Outcome watched = ctl({"watch", Paths::kPins, "--initial", "--json", "--for", "0ms"});
  const Json first = Json::parse(watched.out);
  EXPECT_EQ(first.at("op"), "put");
  EXPECT_EQ(first.at("attributes"), Json({{"value", 1}}));
  EXPECT_EQ(first.at("time").get<std::string>().size(), timeStamp().size());
  EXPECT_EQ(watched.err, "");
  EXPECT_EQ(ctl({"watch", "no/such", "--for", "0ms"}).err, "note: there is no entity at 'no/such' yet\n");
}

TEST_F(Commands, WaitReturnsOnceTheLedShowsTheColours) {
  loadExample();
  pinIs("psu2_r", 1);
  pinIs("psu2_g", 1);
  const auto late = ctl({"wait", "PowerSupply2", "green", "--for", "1ms"});
  EXPECT_EQ(late.status, 1);
  EXPECT_THAT(late.err,
              HasSubstr("PowerSupply2 shows green+red after 0.001 s, not green; see: pinlampctl why"));
  EXPECT_EQ(ctl({"wait", "PowerSupply2", "green"}, [&] { pinIs("psu2_r", 0); }).err, "");
  EXPECT_EQ(ctl({"wait", "PowerSupply2", "off"}, [&] { pinIs("psu2_g", 0); }).err, "");
  EXPECT_THAT(ctl({"wait", "No", "red", "--for", "0"}).err, HasSubstr("no LED is named 'No' after 0 s"));
}

TEST_F(Commands, WatchStopsAfterCount) {
  unsigned value = 0;
  const Outcome watched =
      ctl({"watch", Paths::kPins, "--json", "--count", "2"}, [&] { pinIs("p", ++value); });
  EXPECT_EQ(watched.status, 0);
  EXPECT_EQ(std::count(watched.out.begin(), watched.out.end(), '\n'), 2);
  EXPECT_THAT(watched.out, HasSubstr("\"path\": \"hardware/corvel/gpio/config/p\""));
}

TEST_F(Commands, RecordBeginsWithTheCurrentValues) {
  loadExample();
  pinIs("psu2_r", 1);
  const std::string file = folder.at("record.vcd");
  EXPECT_THAT(ctl({"record", file, "--for", "0"}).out, HasSubstr(" pins in "));
  const std::string text = contentOf(file);
  EXPECT_THAT(text, testing::ContainsRegex("\\$var wire 1 [^ ]+ psu2_r \\$end"));
  EXPECT_THAT(text, testing::ContainsRegex("\n1[^\n]+\n"));
}

TEST_F(Commands, ErrorsSayWhatWouldBeRight) {
  loadExample();
  const std::tuple<std::vector<std::string>, int, const char*> cases[] = {
      {{"led", "set", "Statsu", "green"}, 1, "no LED is named 'Statsu'; nearest: Status"},
      {{"led", "set", "Nope*", "green"}, 1, "no LED matches 'Nope*'; known: Beacon, Ethernet1/1"},
      {{"led", "set", "Status", "purple"},
       1,
       "no colour 'purple'; colours are orange, green, red, yellow or off"},
      {{"led", "set", "Status", "red", "purple"}, 1, "no colour 'purple'"},
      {{"led", "set", "Status", "purple", "--flash", "1"}, 1, "'purple'; known: Beacon"},
      {{"led", "set", "Status", "red", "--flash", "-1"},
       1,
       "--flash -1: the interval must be seconds, finite and not negative"},
      {{"led", "set", "Status", "red", "--flash", "inf"}, 1, "--flash inf"},
      {{"led", "set", "Status"}, 2, "no colour is given"},
      {{"led", "set", "Status", "off", "red"}, 2, "'off' can't be combined"},
      {{"led", "set", "Status", "off", "--flash", "1"}, 2, "can't flash"},
      {{"get", "hardware/led/config/leds/Statu"}, 1, "nearest: Status, under hardware/led/config/leds"},
      {{"get", ledPath("Fan1"), "theme"}, 1, "never set"},
      {{"get", ledPath("Fan1"), "colour"}, 1, "has no such attribute; it has lightSetting, ledAttribute"},
      {{"set", "hardware/led/confg/x", "theme", "t"}, 1, "nearest: config, under hardware/led"},
      {{"del", "nothing/here"}, 1, "no entity at 'nothing/here'"},
      {{"dump", "nothing"}, 1, "nothing at 'nothing'"},
      {{"map", "del", "Nope"}, 1, "no LED is named 'Nope'"},
      {{"watch", "--for", "-1"}, 2, "--for -1"},
      {{"object", "get", "agent"}, 1, "there is no 'agent'"},
      {{"led", "lst"}, 2, "no command 'lst'; nearest: list"},
      {{"get", "\xff"}, 1, "read: a name or value is not UTF-8"},
      {{"set", ledPath("Fan1"), "mode", std::string(100'000, '[')}, 1, "the value is nested deeper than 64"},
      {{"get", "a", "b", "c"}, 2, "c; see: pinlampctl get --help"}};
  for (const auto& [arguments, status, text] : cases) {
    const Outcome refused = ctl(arguments);
    EXPECT_EQ(refused.status, status) << testing::PrintToString(arguments);
    EXPECT_THAT(refused.err, testing::AllOf(StartsWith("pinlampctl: "), HasSubstr(text)));
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
}

TEST(Help, OfNoCommandOrAnUnknownOne) {
  EXPECT_EQ(run({"help"}).out, run({"--help"}).out);
  EXPECT_THAT(run({"help", "led", "st"}).err, HasSubstr("there is no command 'st'; nearest: set, list"));
  EXPECT_EQ(run({"-V"}).out, run({"--version"}).out);
}

TEST(FullOutput, FailsTheCommand) {
  for (const char* word : {"--version", "--help"}) {
    std::ofstream full("/dev/full");
    std::ostringstream err;
    EXPECT_EQ(runCommandLine({word}, full, err), 1);
    EXPECT_THAT(err.str(), HasSubstr("can't write to standard output: No space left on device"));
  }
}

TEST(WithoutHost, ErrorSaysHowToStartIt) {
  const Outcome refused = run({"--socket", "/tmp/no.sock", "status"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, testing::AllOf(HasSubstr("/tmp/no.sock: there is no such socket"),
                                          HasSubstr("pinlampd --store")));
  EXPECT_EQ(run({"--socket", std::string(200, 'x'), "status"}).status, 2);
}

// Accepts one client, and closes its connection after one answer.
Outcome typesFrom(const std::string& answer) {
  const Folder folder;
  const std::string socket = folder.at("socket");
  const sockaddr_un address = addressOf(socket);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  auto outcome = std::async(std::launch::async, [&] { return run({"--socket", socket, "types"}); });
  const int connection = accept(listener, nullptr, nullptr);
  char request[256];
  EXPECT_GT(recv(connection, request, sizeof request, 0), 0);
  EXPECT_EQ(send(connection, answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
  close(connection);
  close(listener);
  return outcome.get();
}

TEST(AnswersOfNoHost, AreRefusedInOneLine) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "closed the connection"},
      {"{\"result\": {\"types\": []}}", "closed the connection"},
      {"HTTP/1.1 400 \x1b[2J\n", "sent an invalid message: HTTP/1.1 400 \\x1B[2J"},
      {"[]\n", "sent an invalid message: []"},
      {"{\"result\": {\"types\": 7}}\n", "sent an unexpected message"},
      {"{\"result\": {}}\n", "sent an unexpected message"},
      {"{\"result\": " + std::string(300'000, '[') + "\n", "sent a message nested deeper than 128 levels"},
      {"{\"error\": \"no\"}\n", "no"}};
  for (const auto& [answer, text] : cases) {
    const Outcome refused = typesFrom(answer);
    EXPECT_EQ(refused.status, 1) << answer;
    EXPECT_THAT(refused.err, testing::AllOf(StartsWith("pinlampctl: "), HasSubstr(text)));
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  }
}

TEST(Help, EveryCommandHasAnExample) {
  for (const char* command :
       {"load", "dump", "led list", "led set", "led off", "map set", "map del", "map list", "get", "set",
        "del", "check", "watch", "wait", "panel", "record", "trace", "status", "types"}) {
    std::istringstream words(command + std::string(" --help"));
    std::vector<std::string> arguments{std::istream_iterator<std::string>(words), {}};
    const Outcome help = run(arguments);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr(std::string("Example: pinlampctl ") + command));
    arguments.pop_back();
    arguments.insert(arguments.begin(), "help");
    EXPECT_EQ(run(arguments).out, help.out);
  }
}

}  // namespace
}  // namespace Ctl
