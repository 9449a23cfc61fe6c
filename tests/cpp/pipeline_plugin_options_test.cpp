// Plugin-declared options on the command line: the hand scan, the strip, the merge and the
// refusal of declarations that cannot work; and their discovery from plugin modules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "bridge/plugin_cli.h"
#include "bridge/session.h"
#include "bridge/toml_json.h"
#include "config/cli/command.h"
#include "embedded_python.h"
#include "log_capture.h"
#include "pipeline/plugin_options.h"

namespace py = pybind11;
using namespace quorvel;
using namespace quorvel::config::cli;
using quorvel::pipeline::PluginOptionMap;

namespace {

// Fills the struct by position, so the argument order must follow the declaration order of
// PluginCliOption; the text field stays empty, the fourth field unset and the boolean false,
// leaving only name, flag, letter and value type to vary.
PluginCliOption opt(const char* name, const char* flag, PluginValueType type, std::optional<char> short_name = {}) {
  return PluginCliOption{name, flag, "", std::nullopt, short_name, false, type};
}

// One plugin "acme" with an option of every type; "-L" is the level's letter, "-f" the flag's.
PluginOptionMap acme() {
  // The map key is the plugin's module name and the value pairs its prefix with its options; the
  // key and the prefix happen to match here, but the declaration tests below key "other" with
  // prefix "acme".
  PluginOptionMap map;
  map["acme"] = {
      "acme",
      {opt("level", "--acme-level", PluginValueType::Int, 'L'), opt("ratio", "--acme-ratio", PluginValueType::Float),
       opt("name", "--acme-name", PluginValueType::Str), opt("fast", "--acme-fast", PluginValueType::Bool, 'f')}};
  return map;
}

// The program name stays at index 0 and both scan and strip receive the whole vector, so an
// expected strip of argv_of({}) means every argument after it was removed.
std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> argv{"quorvel"};
  for (const char* a : args) argv.emplace_back(a);
  return argv;
}

std::string show(const toml::table& t) { return bridge::toml_to_json(t); }

}  // namespace

// Scan and strip run on the same arguments and must agree token by token: what the scan reads as
// an option or its value is exactly what the strip removes, and look-alikes such as "-L5" stay
// put.
TEST(PluginOptionScan, ReadsValuesAndStripsWhatItRead) {
  struct Case {
    std::vector<std::string> args;
    std::string values;  // the acme table as compact JSON; "" when acme has no value
    std::vector<std::string> stripped;
  };
  const Case cases[] = {
      {argv_of({"run", "--acme-level", "3", "tests"}), R"({"level":3})", argv_of({"run", "tests"})},
      {argv_of({"run", "--acme-level=3", "tests"}), R"({"level":3})", argv_of({"run", "tests"})},
      {argv_of({"run", "-L", "+7"}), R"({"level":7})", argv_of({"run"})},
      {argv_of({"--acme-ratio", "1e3"}), R"({"ratio":1000.0})", argv_of({})},
      {argv_of({"--acme-level", "-9223372036854775808"}), R"({"level":-9223372036854775808})", argv_of({})},
      // Floats too large for a double, and the non-finite words, as Python's float() reads them.
      {argv_of({"--acme-ratio", "1e999"}), R"({"ratio":Infinity})", argv_of({})},
      {argv_of({"--acme-ratio=-INF"}), R"({"ratio":-Infinity})", argv_of({})},
      {argv_of({"--acme-ratio", "nan"}), R"({"ratio":NaN})", argv_of({})},
      // A bool takes no separate value, and "=" with anything is still true.
      {argv_of({"--acme-fast", "tests"}), R"({"fast":true})", argv_of({"tests"})},
      {argv_of({"--acme-fast=false", "-f", "x"}), R"({"fast":true})", argv_of({"x"})},
      // A separate value is consumed whatever it looks like.
      {argv_of({"--acme-name", "-x", "-v"}), R"({"name":"-x"})", argv_of({"-v"})},
      {argv_of({"--acme-name=", "-v"}), R"({"name":""})", argv_of({"-v"})},
      // The flag last: no value, and it is removed.
      {argv_of({"run", "--acme-level"}), "", argv_of({"run"})},
      // The later occurrence wins.
      {argv_of({"-L", "1", "--acme-level", "2"}), R"({"level":2})", argv_of({})},
      // Letters with text attached, and look-alike flags, are not plugin options.
      {argv_of({"-L5", "--acme-levels", "4", "--acme"}), "", argv_of({"-L5", "--acme-levels", "4", "--acme"})},
  };
  PluginOptionMap map = acme();
  for (const auto& c : cases) {
    // value() throws if the scan refused the arguments, so a valid case that fails stops the test;
    // a plugin with no value read has no key and shows as the empty string.
    auto values = pipeline::scan_plugin_values(map, c.args).value();
    std::string got = values.count("acme") ? show(values.at("acme")) : "";
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.values, got) << where;
    EXPECT_EQ(c.stripped, pipeline::strip_plugin_flags(map, c.args)) << where;
  }
}

// An Int or Float option whose text does not parse as that type makes the scan return an error,
// and the error names the long flag even when the letter was typed, as "-L 1.5" shows.
TEST(PluginOptionScan, RefusesANumberOptionsValueThatIsNoNumberOfItsType) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Only prefixes are pinned: one past the largest 64-bit signed integer is matched up to the flag
  // name, and "0x10" and an empty "=" value are both refused for a Float.
  const Case cases[] = {
      {argv_of({"--acme-level", "abc"}), "invalid value 'abc' for '--acme-level': expected an integer"},
      {argv_of({"-L", "1.5"}), "invalid value '1.5' for '--acme-level': expected an integer"},
      {argv_of({"--acme-level=9223372036854775808"}), "invalid value '9223372036854775808' for '--acme-level'"},
      {argv_of({"--acme-ratio", "0x10"}), "invalid value '0x10' for '--acme-ratio': expected a number"},
      {argv_of({"--acme-ratio="}), "invalid value '' for '--acme-ratio': expected a number"},
  };
  PluginOptionMap map = acme();
  for (const auto& c : cases) {
    auto values = pipeline::scan_plugin_values(map, c.args);
    ASSERT_FALSE(values) << ::testing::PrintToString(c.args);
    EXPECT_THAT(values.error().message, ::testing::StartsWith(c.error));
  }
}

// Merging writes each plugin's CLI values into its plugin_settings table, overriding only the keys
// it sets, creates a table for a plugin with no entry, and leaves an entry that is not a table
// untouched with one warning.
TEST(PluginOptionMerge, SetsValuesInTablesAndKeepsOtherEntries) {
  LogCapture log;
  config::Config cfg;
  cfg.features.plugin_settings->insert("acme", toml::table{{"level", 1}, {"color", "red"}});
  cfg.features.plugin_settings->insert("odd", "a string");
  pipeline::PluginValues values;
  values["acme"] = toml::table{{"level", 5}};
  values["odd"] = toml::table{{"fast", true}};
  values["fresh"] = toml::table{{"name", "s3cret"}};
  pipeline::merge_plugin_cli_values(cfg, values);

  EXPECT_EQ(R"({"color":"red","level":5})", show(*(*cfg.features.plugin_settings)["acme"].as_table()));
  EXPECT_EQ(R"({"name":"s3cret"})", show(*(*cfg.features.plugin_settings)["fresh"].as_table()));
  EXPECT_EQ("a string", (*cfg.features.plugin_settings)["odd"].value<std::string>());
  // Every plugin's values are kept for its activation, also those whose entry was skipped.
  EXPECT_EQ(3u, cfg.features.plugin_cli_values.size());
  // Exactly one warning, and it names odd; the check below shows that fresh's value appears in no
  // captured line, so merged values are not logged.
  auto warned = log.matching("plugin_settings entry for module is not a TOML table, skipping CLI merge");
  ASSERT_EQ(1u, warned.size());
  EXPECT_NE(std::string::npos, warned[0].find("odd"));
  EXPECT_TRUE(log.matching("s3cret").empty());

  // With no values, merging into a default Config creates no plugin_settings entries at all.
  config::Config untouched;
  pipeline::merge_plugin_cli_values(untouched, {});
  EXPECT_TRUE(untouched.features.plugin_settings->empty());
}

// validate_prefix_uniqueness rejects two plugins sharing a prefix, while find_option_clash rejects
// flags or letters that collide with the built-in command tree or with another plugin.
TEST(PluginOptionDeclarations, RefusesTakenPrefixesNamesAndLetters) {
  CommandDef tree = QuorvelCli::command_def();
  EXPECT_EQ(std::nullopt, pipeline::validate_prefix_uniqueness(acme()));
  EXPECT_EQ(std::nullopt, pipeline::find_option_clash(acme(), tree));

  PluginOptionMap same = acme();
  // Key "other" declares the prefix "acme", which is already used; the two plugin names can appear
  // in either order in the message, so both orders are accepted.
  same["other"] = {"acme", {opt("x", "--acme-x", PluginValueType::Str)}};
  auto conflict = pipeline::validate_prefix_uniqueness(same);
  ASSERT_TRUE(conflict);
  EXPECT_TRUE(*conflict == "plugin CLI prefix conflict: plugins 'acme' and 'other' both use prefix 'acme'" ||
              *conflict == "plugin CLI prefix conflict: plugins 'other' and 'acme' both use prefix 'acme'")
      << *conflict;

  struct Case {
    PluginCliOption option;
    const char* message;
  };
  // Each case adds plugin "p" beside acme: "-h" clashes with the root's help letter, shown with
  // its long name in parentheses, and the last case reuses acme's own "--acme-level", a clash
  // between plugins pinned only up to "of plugin ".
  const Case cases[] = {
      {opt("report", "--cov-report", PluginValueType::Str),
       "'--cov-report' of plugin 'p' is also the built-in option '--cov-report' of 'quorvel run'"},
      {opt("loud", "--p-loud", PluginValueType::Bool, 'x'),
       "'-x' (--p-loud) of plugin 'p' is also the built-in option '-x' of 'quorvel run'"},
      {opt("h", "--p-h", PluginValueType::Bool, 'h'),
       "'-h' (--p-h) of plugin 'p' is also the built-in option '-h' (--help) of 'quorvel'"},
      {opt("version", "--version", PluginValueType::Bool),
       "'--version' of plugin 'p' is also the built-in option '--version' of 'quorvel'"},
      {opt("level", "--acme-level", PluginValueType::Int), "'--acme-level' of plugin "},
  };
  for (const auto& c : cases) {
    PluginOptionMap map = acme();
    map["p"] = {"p", {c.option}};
    auto clash = pipeline::find_option_clash(map, tree);
    ASSERT_TRUE(clash) << c.option.flag;
    EXPECT_EQ(0u, clash->find("plugin CLI option conflict: ")) << *clash;
    EXPECT_NE(std::string::npos, clash->find(c.message)) << *clash;
  }
}

// Names that no typed argument could match are refused by find_option_clash with a message
// starting "plugin CLI option '" instead of the conflict prefix.
TEST(PluginOptionDeclarations, RefusesNamesAndLettersNobodyCanType) {
  CommandDef tree = QuorvelCli::command_def();
  struct Case {
    const char* prefix;
    PluginCliOption option;
  };
  // A space splits the flag across two arguments, "=" would be taken as the value separator the
  // scan recognises, an empty prefix yields "---x", and a lone byte of a multibyte character
  // cannot be typed as one letter.
  const Case cases[] = {
      {"a b", opt("x", "--a b-x", PluginValueType::Str)},
      {"a=b", opt("x", "--a=b-x", PluginValueType::Str)},
      {"", opt("x", "---x", PluginValueType::Str)},
      {"p", opt("x", "--p-x", PluginValueType::Str, '-')},      // "--" would become this option
      {"p", opt("x", "--p-x", PluginValueType::Bool, '\xc3')},  // the first byte of "é"
  };
  for (const auto& c : cases) {
    PluginOptionMap map = acme();
    map["p"] = {c.prefix, {c.option}};
    auto refused = pipeline::find_option_clash(map, tree);
    ASSERT_TRUE(refused) << c.option.flag;
    EXPECT_EQ(0u, refused->find("plugin CLI option '")) << *refused;
    EXPECT_NE(std::string::npos, refused->find("of plugin 'p'")) << *refused;
  }
  PluginOptionMap fine = acme();
  fine["p"] = {"p2", {opt("max_items", "--p2-max-items", PluginValueType::Int, '7')}};
  EXPECT_EQ(std::nullopt, pipeline::find_option_clash(fine, tree));
}

namespace {

// The Python half's reading of a configuration class, as field records.
constexpr const char* kPluginConfig = R"(
class Conf:
    help = ""; short = None
class Cli:
    def __init__(self, help="", short=None): self.help, self.short = help, short
class Both(Cli):
    def __init__(self, help="", short=None, env=None): super().__init__(help, short); self.env = env
class Field:
    def __init__(self, name, source, python_type): self.name, self.source, self.python_type = name, source, python_type
class DeclarationError(TypeError):
    pass
def read_extension(extension):
    if extension.prefix == "bad":
        raise DeclarationError("quorvel_cli_extension.prefix is bad")
    return extension.prefix, extension.config_type
)";

}  // namespace

// Discovery imports each listed module, reads its quorvel_cli_extension through read_extension,
// and turns each field whose source is Cli or Both into one option, leaving out Conf fields.
TEST(PluginCliDiscovery, TurnsFieldRecordsIntoOptions) {
  quorvel::testing::ensure_python();
  quorvel::testing::install_module("quorvel._bridge._plugin_config", kPluginConfig);
  quorvel::testing::install_module("quorvel._bridge.plugin_loader",
                                   "from importlib import import_module as import_plugin\n");
  // qp_demo traces the mapping: max_items gives "--demo-max-items" with 'x', the first letter of
  // "xy"; secret is dropped; token keeps env DEMO_TOKEN, gets no letter from "", and its Path
  // becomes Str.
  quorvel::testing::install_module("qp_demo", R"(
import pathlib, sys
cfg = sys.modules["quorvel._bridge._plugin_config"]
class Ext:
    prefix = "demo"
    config_type = [cfg.Field("max_items", cfg.Cli("How many", "xy"), int),
                   cfg.Field("secret", cfg.Conf(), str),
                   cfg.Field("token", cfg.Both("Token", "", "DEMO_TOKEN"), pathlib.Path),
                   cfg.Field("quiet", cfg.Both("Quiet", None, None), bool),
                   cfg.Field("ratio", cfg.Cli("Ratio"), float)]
quorvel_cli_extension = Ext()
)");
  // A None extension and an extension with only Conf fields both contribute no entry, which is why
  // the map below holds two plugins.
  quorvel::testing::install_module("qp_none", "quorvel_cli_extension = None\n");
  quorvel::testing::install_module("qp_conf_only", R"(
import sys
cfg = sys.modules["quorvel._bridge._plugin_config"]
class Ext:
    prefix = "c"
    config_type = [cfg.Field("only", cfg.Conf(), int)]
quorvel_cli_extension = Ext()
)");
  quorvel::testing::install_module("qp_renamed", R"(
import sys
cfg = sys.modules["quorvel._bridge._plugin_config"]
class Ext:
    prefix = "orig"
    config_type = [cfg.Field("a_b", cfg.Cli("A"), str)]
quorvel_cli_extension = Ext()
)");
  // A string cli_prefix in a module's settings table replaces its declared prefix, so qp_renamed's
  // field a_b becomes "--alt-a-b".
  toml::table settings{{"qp_renamed", toml::table{{"cli_prefix", "alt"}}}, {"qp_demo", toml::table{{"cli_prefix", 3}}}};
  // qp_missing_module cannot be imported, yet discovery still succeeds, so an absent module is
  // skipped rather than failing the call.
  auto found =
      bridge::discover_plugin_cli({"qp_demo", "qp_missing_module", "qp_none", "qp_conf_only", "qp_renamed"}, settings);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(found->malformed);
  const auto* map = &found->options;
  ASSERT_EQ(2u, map->size());
  const auto& [prefix, options] = map->at("qp_demo");
  EXPECT_EQ("demo", prefix);  // a cli_prefix that is no string is ignored
  ASSERT_EQ(4u, options.size());
  EXPECT_EQ("max_items", options[0].name);
  EXPECT_EQ("--demo-max-items", options[0].flag);
  EXPECT_EQ(std::optional<char>('x'), options[0].short_name);
  EXPECT_EQ(PluginValueType::Int, options[0].value_type);
  EXPECT_EQ(std::nullopt, options[0].env);
  EXPECT_EQ(std::optional<std::string>("DEMO_TOKEN"), options[1].env);
  EXPECT_EQ(std::nullopt, options[1].short_name);
  EXPECT_EQ(PluginValueType::Str, options[1].value_type);
  EXPECT_EQ(std::nullopt, options[2].env);
  EXPECT_EQ(PluginValueType::Bool, options[2].value_type);
  EXPECT_EQ(PluginValueType::Float, options[3].value_type);
  EXPECT_EQ("--alt-a-b", map->at("qp_renamed").second.at(0).flag);

  // With no prefix attribute, read_extension raises AttributeError; since that is not a
  // DeclarationError, the whole discovery fails with the Python error text.
  quorvel::testing::install_module("qp_no_prefix", "class Ext:\n    config_type = []\nquorvel_cli_extension = Ext()\n");
  auto broken = bridge::discover_plugin_cli({"qp_demo", "qp_no_prefix"}, {});
  ASSERT_FALSE(broken) << "an error that is no declaration error is the Python half's own";
  EXPECT_EQ(0u, broken.error().display().find("AttributeError: "));
  quorvel::testing::install_module("qp_bad", "class Ext:\n    prefix = 'bad'\nquorvel_cli_extension = Ext()\n");
  // qp_bad raises DeclarationError, which becomes a successful result whose malformed field
  // carries the plugin name and message; the AttributeError of qp_no_prefix, listed after it, does
  // not surface.
  auto refused = bridge::discover_plugin_cli({"qp_demo", "qp_bad", "qp_no_prefix"}, {});
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_EQ(std::optional<std::string>("plugin 'qp_bad': quorvel_cli_extension.prefix is bad"), refused->malformed);
  EXPECT_TRUE(bridge::discover_plugin_cli({}, {})->options.empty());
}
