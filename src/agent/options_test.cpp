/*
 * Tests parseCommandLine, modeConflict and usageText. Each test builds an argument vector and
 * parses it through the parse helper, which always passes the fallback server "default.host:443".
 * It then checks the outcome (Run, Help or UsageError), the option values, the arguments left over
 * in rest, and the exact Portuguese error text. The cases cover the defaults, the one- and
 * two-dash forms with "=value" or a separate value, switches, where parsing stops, the fps limits,
 * and the clash between -winlogon and -relaunch.
 */
#include "agent/options.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

using Outcome = ParsedCommandLine::Outcome;

// Takes the vector by value so that callers can pass a braced list. The fallback server is fixed
// so that tests can see it come through when -server is absent.
ParsedCommandLine parse(std::vector<std::string> args) {
  return parseCommandLine(args, "default.host:443");
}

// With no arguments every value falls back: the fallback server, an empty id and key, quality 65,
// fps 12, and all seven switches off.
TEST(CommandLine, DefaultsWithNoArguments) {
  auto r = parse({});
  ASSERT_EQ(r.outcome, Outcome::Run);
  EXPECT_EQ(r.options.server, "default.host:443");
  EXPECT_EQ(r.options.id, "");
  EXPECT_EQ(r.options.key, "");
  EXPECT_EQ(r.options.quality, 65);
  EXPECT_EQ(r.options.fps, 12);
  EXPECT_FALSE(r.options.winlogon || r.options.relaunch || r.options.audiotest ||
               r.options.service || r.options.installService || r.options.uninstallService ||
               r.options.setupServiceIdentity);
}

// Each case gives the arguments, then the expected fps and server. "-server=" shows that an empty
// value is accepted and replaces the fallback server. "+3" shows that a leading plus sign is read
// as a number.
TEST(CommandLine, ValueFormsAndDashes) {
  struct Case {
    std::vector<std::string> args;
    long long fps;
    std::string server;
  } cases[] = {
      {{"-fps", "15"}, 15, "default.host:443"},
      {{"-fps=15"}, 15, "default.host:443"},
      {{"--fps", "15"}, 15, "default.host:443"},
      {{"--fps=15", "-server=a:1"}, 15, "a:1"},
      {{"-server", "h:8443", "-fps", "+3"}, 3, "h:8443"},
      {{"-server="}, 12, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The parser's error is streamed so that a failing case shows why it was refused.
    ASSERT_EQ(r.outcome, Outcome::Run) << r.error;
    EXPECT_EQ(r.options.fps, c.fps);
    EXPECT_EQ(r.options.server, c.server);
  }
}

// A bare switch means true. "=true", "=false" and "=1" set it explicitly, and the conflict test
// below also uses "=t".
TEST(CommandLine, SwitchesAcceptTrueAndFalse) {
  auto r = parse({"-winlogon", "--relaunch=true", "-audiotest=false", "-install-service=1"});
  ASSERT_EQ(r.outcome, Outcome::Run) << r.error;
  EXPECT_TRUE(r.options.winlogon);
  EXPECT_TRUE(r.options.relaunch);
  EXPECT_FALSE(r.options.audiotest);
  EXPECT_TRUE(r.options.installService);
  // A switch never takes the next argument as its value.
  auto s = parse({"-winlogon", "false"});
  ASSERT_EQ(s.outcome, Outcome::Run);
  EXPECT_TRUE(s.options.winlogon);
  // "false" is not taken as the switch's value; it becomes the first leftover argument and parsing
  // stops there.
  EXPECT_EQ(s.options.rest, std::vector<std::string>{"false"});
}

// Parsing stops at the first non-option. The "-fps 1000" after "extra" is therefore neither
// checked against the limit of 120 nor applied: fps stays 12 and all three arguments land in rest.
TEST(CommandLine, ParsingStopsAtTheFirstNonOption) {
  auto r = parse({"-id", "111-222-333", "extra", "-fps", "1000"});
  ASSERT_EQ(r.outcome, Outcome::Run);
  EXPECT_EQ(r.options.id, "111-222-333");
  EXPECT_EQ(r.options.fps, 12);
  EXPECT_EQ(r.options.rest, (std::vector<std::string>{"extra", "-fps", "1000"}));
  // "--" ends the options and is itself dropped from rest, leaving only what follows it.
  auto dd = parse({"--", "-fps", "3"});
  EXPECT_EQ(dd.options.fps, 12);
  EXPECT_EQ(dd.options.rest, (std::vector<std::string>{"-fps", "3"}));
  // A lone "-" also stops parsing, so the "-fps=3" after it is not applied.
  auto dash = parse({"-", "-fps=3"});
  EXPECT_EQ(dash.options.fps, 12);
}

// Help wins even after a valid option, as in {"-fps=2", "-h"}. The refused lines include an
// unknown name, non-numeric, fractional, empty and missing values, an unaccepted switch value,
// zero and negative numbers, three dashes, an empty name, and a number too large for 64 bits.
TEST(CommandLine, HelpAndUsageErrors) {
  for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"-help"}, {"--help"}, {"-fps=2", "-h"}})
    EXPECT_EQ(parse(args).outcome, Outcome::Help);
  for (auto args : std::vector<std::vector<std::string>>{
           {"-nope"}, {"-fps", "abc"}, {"-fps=1.5"}, {"-quality", ""}, {"-fps"},
           {"-winlogon=yes"}, {"-fps=0"}, {"-fps", "-3"}, {"---fps=3"}, {"-=x"},
           {"-fps", "99999999999999999999"}}) {
    auto r = parse(args);
    // Names the first argument so that a failing case can be identified.
    EXPECT_EQ(r.outcome, Outcome::UsageError) << args[0];
    EXPECT_FALSE(r.error.empty());
  }
}

// The parser itself accepts -winlogon together with -relaunch, so each of these parses to Run and
// modeConflict reports the clash as text. It gives nullopt when either switch is off, and also
// when -service or -install-service accompanies both.
TEST(CommandLine, LogonScreenModeRefusesARelaunchHandoff) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"-winlogon", "-relaunch"}, {"-relaunch", "--winlogon=true"}, {"-relaunch=1", "-winlogon=t"}}) {
    auto r = parse(args);
    ASSERT_EQ(r.outcome, Outcome::Run) << args[0];
    EXPECT_EQ(modeConflict(r.options), "as opções -winlogon e -relaunch não podem ser usadas juntas");
  }
  for (auto args : std::vector<std::vector<std::string>>{
           {"-winlogon"}, {"-relaunch"}, {"-winlogon", "-relaunch=false"}, {"-winlogon=false", "-relaunch"},
           {"-service", "-winlogon", "-relaunch"}, {"-install-service", "-winlogon", "-relaunch"}}) {
    auto r = parse(args);
    ASSERT_EQ(r.outcome, Outcome::Run) << args[0];
    EXPECT_EQ(modeConflict(r.options), std::nullopt) << args[0] << " " << args.back();
  }
}

// Both bounds, 1 and 120, are inclusive. Values above the range, up to the largest 64-bit value
// 9223372036854775807, are refused with the received number echoed in the message, not with a
// parse error.
TEST(CommandLine, FrameRateMustLieBetweenOneAnd120) {
  struct Case {
    std::string arg;
    const char* error;  // empty: accepted
  } cases[] = {
      {"-fps=1", ""},
      {"-fps=120", ""},
      {"-fps=0", "-fps deve ser pelo menos 1 (recebido 0)"},
      {"-fps=121", "-fps deve ser no máximo 120 (recebido 121)"},
      {"-fps=2000000000", "-fps deve ser no máximo 120 (recebido 2000000000)"},
      {"-fps=9223372036854775807", "-fps deve ser no máximo 120 (recebido 9223372036854775807)"},
  };
  for (const auto& c : cases) {
    auto r = parse({c.arg});
    // An empty expected error marks a case that must run.
    if (*c.error == '\0') {
      EXPECT_EQ(r.outcome, Outcome::Run) << c.arg << ": " << r.error;
    } else {
      EXPECT_EQ(r.outcome, Outcome::UsageError) << c.arg;
      EXPECT_EQ(r.error, c.error) << c.arg;
    }
  }
}

// usageText gets the program name and the server to show as the default. The test checks only that
// each option name, a few help phrases and the default "localhost:8443" appear somewhere in the
// text.
TEST(CommandLine, UsageListsEveryOptionWithItsHelp) {
  std::string u = usageText("kestrava-agent.exe", "localhost:8443");
  for (const char* needle :
       {"-server", "Servidor Kestrava Host", "localhost:8443", "-id", "-key", "-quality",
        "Qualidade da imagem JPEG (1-100)", "-fps", "Taxa de quadros por segundo", "-audiotest",
        "-relaunch", "-winlogon", "-service", "-install-service", "-uninstall-service",
        "-setup-service-identity", "Cria/recupera a identidade administrativa da máquina"})
    EXPECT_NE(u.find(needle), std::string::npos) << needle;
}

}  // namespace
}  // namespace kestrava
