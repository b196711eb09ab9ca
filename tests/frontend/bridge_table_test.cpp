// The program's bindings against bridge/methods.json, the one description of the bridge that the
// page's method names are generated from: every name the table calls bound is bound with that
// many arguments, nothing is bound that the table does not list, and nothing listed as pending
// is bound yet (so the table is updated when it is).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "common/json.h"
#include "frontend/program_methods.h"
#include "shell/shell_methods.h"

namespace nbr::frontend {
namespace {

struct TableEntry {
  int arity = 0;
  std::string state;
};

std::map<std::string, TableEntry> readTable() {
  std::ifstream in(NBR_BRIDGE_TABLE);
  auto doc = common::Json::parse(in);
  std::map<std::string, TableEntry> table;
  for (const auto& m : doc.at("methods")) {
    auto name = m.at("name").get<std::string>();
    EXPECT_FALSE(table.contains(name)) << name << " is listed twice";
    table[name] = {static_cast<int>(m.at("args").size()), m.at("state").get<std::string>()};
  }
  return table;
}

std::map<std::string, int> programBindings(bool automation) {
  // The resident program's table and the window process's own methods, as the page sees them.
  shell::Bindings bindings, window;
  bindProgramMethods(bindings, makeServices(), nullptr, {}, automation);
  shell::bindShellMethods(window, {});
  std::map<std::string, int> bound;
  for (const auto& m : bindings.list()) bound[m.name] = m.arity;
  for (const auto& m : window.list()) {
    auto [it, added] = bound.emplace(m.name, m.arity);
    EXPECT_TRUE(added || m.name == "ApplicationQuit") << m.name << " is bound in both processes";
  }
  return bound;
}

TEST(BridgeTableTest, ProgramBindsExactlyTheTablesBoundMethods) {
  auto table = readTable();
  ASSERT_FALSE(table.empty());
  for (bool automation : {false, true}) {
    SCOPED_TRACE(automation ? "with automation" : "without automation");
    auto bound = programBindings(automation);
    for (const auto& [name, arity] : bound) {
      auto it = table.find(name);
      ASSERT_NE(it, table.end()) << name << " is bound but missing from bridge/methods.json";
      EXPECT_NE(it->second.state, "pending") << name << " is bound: mark it bound in bridge/methods.json";
      EXPECT_EQ(arity, it->second.arity) << name << " takes another number of arguments than the table says";
    }
    for (const auto& [name, entry] : table) {
      bool expected = entry.state == "bound" || (automation && entry.state == "automation");
      EXPECT_EQ(bound.contains(name), expected) << name << " (" << entry.state << ")";
    }
  }
}

TEST(BridgeTableTest, StatesAreKnown) {
  static const std::set<std::string> known = {"bound", "pending", "automation"};
  for (const auto& [name, entry] : readTable()) EXPECT_TRUE(known.contains(entry.state)) << name;
}

}  // namespace
}  // namespace nbr::frontend
