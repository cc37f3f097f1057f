// Database filters: run order, partitions, typed variables kept between runs, the
// filter table's header and select list, and the write-back into the main table.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_filters.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "profile_database_support.h"
#include "sql_test_support.h"
#include "tables/local_file_table.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

// A parentless "filters" node from the configuration text of its filters.
struct Filters {
  // Kept because the destructor needs the thread structure to delete the node.
  ThreadStruct* ts;
  ConfigNode* node;
  // The outer block has the same name as the node handed to the parser, so the filters land
  // directly under the node and not one level deeper. The variable tests depend on this: they size
  // their storage from NumNodes of this very node.
  Filters(ThreadStruct* t, const std::string& text) : ts(t) {
    node = new_string_value_node(ts, "");
    node->SetName(ts, "filters");
    std::string whole = "filters = {\n" + text + "\n}\n";
    ParseConfigText(ts, node, whole.c_str(), "test filters", CFG_MODE_FILE);
  }
  ~Filters() { delete_ConfigNode(ts, node); }
  // The destructor deletes the node, so a copy would delete the same tree a second time.
  Filters(const Filters&) = delete;
  Filters& operator=(const Filters&) = delete;
};

// Writes the entries in run order as "name#number", where the number is the filter's position in
// the configuration. A nonzero lookback follows after a slash, so filter a in position 0 with 3
// rows of lookback reads "a#0/3".
std::string OrderText(const std::vector<DatabaseFilterOrderEntry>& order) {
  std::string text;
  for (const DatabaseFilterOrderEntry& e : order) {
    if (!text.empty()) text += " ";
    text += std::string(e.name.text) + "#" + std::to_string(e.filterNumber);
    if (e.lookbackRows != 0) text += "/" + std::to_string(e.lookbackRows);
  }
  return text;
}

// Partitions as "[clause|filter numbers|lookback]".
std::string PartitionText(const std::vector<DatabaseFilterPartition>& partitions) {
  std::string text;
  for (const DatabaseFilterPartition& p : partitions) {
    text += "[" + std::string(p.orderBy.text) + "|";
    // The comma goes before the second and later numbers, so filters 0 and 2 sorted by x without
    // lookback read "[x|0,2|0]". The numbers stay in the order in which the partition lists them.
    for (size_t i = 0; i < p.filterNumbers.size(); i++) text += (i ? "," : "") + std::to_string(p.filterNumbers[i]);
    text += "|" + std::to_string(p.lookbackRows) + "]";
  }
  return text;
}

// This is only the inside of a filter; the text around it supplies the name and the filter's own
// braces. The condition is named p, so a filter that needs a second condition must give that one
// another name.
const char* const kPrecededByC = "conditions = { p = { type = \"preceded_by_database_filter\" database_filter = \"c\" } }";

// The expected text separates the two numberings: the place in the text is the run order, and the
// number after "#" is the place in the configuration. In "a#0 c#2 b#1" the last filter configured
// runs second because b needs it.
TEST(DatabaseFilters, RunOrderPlacesPredecessorsFirstOnce) {
  CombinedProfile p;
  struct Case {
    std::string filters;
    std::string expected;
  };
  // In the second case a needs b and b needs c, so adding a brings out c#3, b#1, a#0. When d is
  // reached its predecessor is already listed and d#2 is added alone, and c's own turn adds
  // nothing.
  const Case cases[] = {
      // A, B, C with B preceded by C.
      {std::string("a = { } b = { ") + kPrecededByC + " } c = { }", "a#0 c#2 b#1"},
      // A chain, and two filters naming the same predecessor: each comes once.
      {"a = { conditions = { p = { type = \"preceded_by_database_filter\" database_filter = \"b\" } } }\n"
       "b = { " + std::string(kPrecededByC) + " }\n"
       "d = { " + kPrecededByC + " }\n"
       "c = { }",
       "c#3 b#1 a#0 d#2"},
      // Two predecessors of one filter keep the order of its conditions.
      {"a = { conditions = { x = { type = \"preceded_by_database_filter\" database_filter = \"c\" }\n"
       "                     y = { type = \"preceded_by_database_filter\" database_filter = \"b\" } } }\n"
       "b = { } c = { }",
       "c#2 b#1 a#0"},
      // The last lookback counts; other condition types are passed over.
      {"a = { conditions = { l1 = { type = \"lookback\" rows = \"5\" }\n"
       "                     v = { type = \"sort\" fields = { f = { column_name = \"x\" } } }\n"
       "                     l2 = { type = \"lookback\" rows = \"3\" } } }",
       "a#0/3"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    Filters f(p.ts, c.filters);
    // A new vector for each case, because filters already listed are skipped and would carry over
    // into the next result.
    std::vector<DatabaseFilterOrderEntry> order;
    OrderDatabaseFilters(p.ts, f.node, order);
    EXPECT_EQ(OrderText(order), c.expected);
  }

  // Adding a listed filter again changes nothing.
  Filters f(p.ts, std::string("a = { } b = { ") + kPrecededByC + " } c = { }");
  std::vector<DatabaseFilterOrderEntry> order;
  // Adding b alone must pull in c ahead of it. The following call for c then finds it in the list,
  // and a stays out because nothing asked for it.
  AddDatabaseFilterInOrder(p.ts, f.node, order, "b");
  AddDatabaseFilterInOrder(p.ts, f.node, order, "c");
  EXPECT_EQ(OrderText(order), "c#2 b#1");
}

// Failures are checked in two forms: the message as it was raised, which may be a $lang_messages
// name, and the text made from it, which carries the details such as the path of the cycle. An
// empty message in a case means that only the text is compared.
TEST(DatabaseFilters, RunOrderRefusesCyclesAndUnknownPredecessors) {
  CombinedProfile p;
  struct Case {
    std::string filters;
    std::string message;  // as raised
    std::string text;     // a part of the text shown
  };
  const Case cases[] = {
      {"a = { conditions = { p = { type = \"preceded_by_database_filter\" database_filter = \"b\" } } }\n"
       "b = { " + std::string(kPrecededByC) + " }\n"
       "c = { conditions = { p = { type = \"preceded_by_database_filter\" database_filter = \"a\" } } }",
       "$lang_messages.ERROR_DATABASE_FILTER_CYCLE", "a -> b -> c -> a"},
      // A filter that names itself; the circle is reported from where it starts.
      {"z = { " + std::string(kPrecededByC) + " }\n"
       "c = { conditions = { p = { type = \"preceded_by_database_filter\" database_filter = \"c\" } } }",
       "$lang_messages.ERROR_DATABASE_FILTER_CYCLE", "c -> c"},
      {"a = { conditions = { p = { type = \"preceded_by_database_filter\" database_filter = \"gone\" } } }",
       "Internal: Didn't find database filter 'gone' during filter ordering", "'gone'"},
      // A condition without its required key, or without a type.
      {"a = { conditions = { p = { type = \"preceded_by_database_filter\" } } }", "", "database_filter"},
      {"a = { conditions = { p = { rows = \"1\" } } }", "", "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    Filters f(p.ts, c.filters);
    std::vector<DatabaseFilterOrderEntry> order;
    // Shared by both checks, since one helper returns the raised message and the other the shown
    // text, and each needs its own failing run.
    auto run = [&] { OrderDatabaseFilters(p.ts, f.node, order); };
    if (!c.message.empty()) {
      EXPECT_EQ(RaisedMessage(p.ts, run), c.message);
    }
    // The first run may have listed filters before it failed. The second must start from an empty
    // list to fail in the same way.
    order.clear();
    std::string text = RaisedText(p.ts, run);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

TEST(DatabaseFilters, RunOrderBoundsLongChains) {
  CombinedProfile p;
  // f0 preceded by f1, ..., each by the next: a chain longer than the bound is refused
  // with an error rather than followed frame by frame.
  std::string text;
  // Creates f0 to f1099, each naming the filter with the next number. Adding f0 therefore has to
  // go down through 1100 predecessors before anything can be listed.
  for (int i = 0; i < 1100; i++)
    text += "f" + std::to_string(i) + " = { conditions = { p = { type = \"preceded_by_database_filter\" "
            "database_filter = \"f" + std::to_string(i + 1) + "\" } } }\n";
  // The chain ends in a filter that exists and has no predecessor, so neither a cycle nor an
  // unknown name can be the reason for the error.
  text += "f1100 = { }\n";
  Filters f(p.ts, text);
  std::vector<DatabaseFilterOrderEntry> order;
  EXPECT_EQ(RaisedMessage(p.ts, [&] { OrderDatabaseFilters(p.ts, f.node, order); }),
            "$lang_messages.ERROR_DATABASE_FILTERS_NESTED_TOO_DEEPLY");
}

// A sort condition on the fields given, as configuration text.
std::string Sort(const std::vector<std::string>& columns) {
  // Sort({"x"}) gives s = { type = "sort" fields = { f0 = { column_name = "x" } } }. The condition
  // is named s, so a test that wants a second sort condition in one filter has to write it out
  // under a different name.
  std::string text = "s = { type = \"sort\" fields = {";
  // The index keeps the field names distinct, and the order of the columns becomes the order of
  // the clause: "a desc" followed by b is expected as "a desc, b".
  for (size_t i = 0; i < columns.size(); i++)
    text += " f" + std::to_string(i) + " = { column_name = \"" + columns[i] + "\" }";
  return text + " } }";
}

// Settings of the filter itself, such as separate_pass, go into extra and stand beside the
// conditions, not among them. The closing line break lets several results be joined with + into
// one configuration.
std::string Filter(const std::string& name, const std::string& conditions, const std::string& extra = "") {
  return name + " = { " + extra + " conditions = { " + conditions + " } }\n";
}

TEST(DatabaseFilters, PartitionsShareOrdersAndPutInternalOptimizeLast) {
  CombinedProfile p;
  const std::string lookback5 = "l = { type = \"lookback\" rows = \"5\" }";
  const std::string lookback20 = "l = { type = \"lookback\" rows = \"20\" }";
  struct Case {
    std::string filters;
    std::string expected;
  };
  // In the case with separate_pass on b, a opens a partition without a clause, b is made to open a
  // second one, and c, sorted by x, joins the first and gives it its clause: "[x|0,2|0][|1|0]". In
  // the internal_optimize case, a and b open x and y, then number 0 is put after 2 in the last
  // one, and its 20 rows of lookback leave the partition at 0.
  const Case cases[] = {
      // A without a clause adopts B's; C joins.
      {Filter("a", "") + Filter("b", Sort({"x"})) + Filter("c", Sort({"x"})), "[x|0,1,2|0]"},
      // C, without a clause, joins the first partition although it runs after B.
      {Filter("a", Sort({"x"})) + Filter("b", Sort({"y"})) + Filter("c", ""), "[x|0,2|0][y|1|0]"},
      // separate_pass starts a partition, which a later filter may still join.
      {Filter("a", "", "separate_pass = true") + Filter("b", ""), "[|0,1|0]"},
      {Filter("a", "") + Filter("b", "", "separate_pass = true") + Filter("c", Sort({"x"})), "[x|0,2|0][|1|0]"},
      {Filter("a", "") + Filter("b", "", "separate_pass = false"), "[|0,1|0]"},
      // "variable:" stands for the variable's initial text, also when declared later.
      {Filter("a", Sort({"variable:v", "b"}) +
                       " v = { type = \"variable\" variable_name = \"v\" variable_type = \"string\" "
                       "initial_value = \"a desc\" }"),
       "[a desc, b|0|0]"},
      // Only internal_optimize.
      {Filter("internal_optimize", ""), "[|0|0]"},
      // internal_optimize goes to the end of the last partition; its lookback is ignored.
      {Filter("internal_optimize", lookback20) + Filter("a", Sort({"x"})) + Filter("b", Sort({"y"})),
       "[x|1|0][y|2,0|0]"},
      // The largest lookback of a partition's filters.
      {Filter("a", lookback5) + Filter("b", "") + Filter("c", lookback20), "[|0,1,2|20]"},
      {Filter("a", lookback20) + Filter("c", lookback5), "[|0,1|20]"},
      // Clauses compare byte for byte.
      {Filter("a", Sort({"x"})) + Filter("b", Sort({"x "})), "[x|0|0][x |1|0]"},
      // Run order, not configuration order, decides.
      {Filter("a", Sort({"y"}) + " p = { type = \"preceded_by_database_filter\" database_filter = \"b\" }") +
           Filter("b", Sort({"x"})),
       "[x|1|0][y|0|0]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    Filters f(p.ts, c.filters);
    std::vector<DatabaseFilterOrderEntry> order;
    // Partitions are chosen from the ordered list, so this has to run first. The filters node is
    // still passed to the next step, which needs the conditions that the list does not hold.
    OrderDatabaseFilters(p.ts, f.node, order);
    std::vector<DatabaseFilterPartition> partitions;
    ChooseDatabaseFilterPartitions(p.ts, f.node, order, partitions);
    EXPECT_EQ(PartitionText(partitions), c.expected);
  }
}

TEST(DatabaseFilters, PartitionErrors) {
  CombinedProfile p;
  // A variable that is declared but has empty initial text would leave an empty column in the
  // clause. It gets the same error as an undeclared one, with the name that follows "variable:".
  const std::string emptyVariable =
      " v = { type = \"variable\" variable_name = \"v\" variable_type = \"string\" initial_value = \"\" }";
  struct Case {
    std::string filters;
    std::string text;
  };
  const Case cases[] = {
      {Filter("twice", Sort({"x"}) + " t = { type = \"sort\" fields = { f = { column_name = \"y\" } } }"),
       "Database filter twice has multiple sort conditions"},
      {Filter("a", Sort({"variable:nope"})), "Unknown variable in database filter sort clause: nope"},
      {Filter("a", Sort({"variable:v"}) + emptyVariable), "Unknown variable in database filter sort clause: v"},
      // Required keys.
      {Filter("a", "s = { type = \"sort\" }"), "fields"},
      {Filter("a", "s = { type = \"sort\" fields = { f = { } } }"), "column_name"},
      {Filter("a", "v = { type = \"variable\" variable_name = \"v\" variable_type = \"node\" }"), "initial_value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    Filters f(p.ts, c.filters);
    std::vector<DatabaseFilterOrderEntry> order;
    // Ordering stays outside the captured call, so an expected error can only come from choosing
    // the partitions. These filters have no predecessors and must pass ordering without trouble.
    OrderDatabaseFilters(p.ts, f.node, order);
    std::vector<DatabaseFilterPartition> partitions;
    std::string text = RaisedText(p.ts, [&] { ChooseDatabaseFilterPartitions(p.ts, f.node, order, partitions); });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------
// Variables

const char* const kVariableFilters = R"(
  counter = { conditions = {
      n = { type = "variable" variable_name = "n" variable_type = "int" initial_value = "-5" }
      u = { type = "variable" variable_name = "u" variable_type = "uint" initial_value = "7" }
      s = { type = "variable" variable_name = "s" variable_type = "string" initial_value = "start" }
      b = { type = "variable" variable_name = "b" variable_type = "bool" initial_value = "t" }
      k = { type = "variable" variable_name = "k" variable_type = "string" initial_value = "page" constant = true }
      t = { type = "variable" variable_name = "t" variable_type = "node" initial_value = "" }
  } }
  plain = { expression = "1" }
)";

// Plays the start of successive runs on one thread structure. Start fills the per-filter
// variables, Saved looks at what the info tree holds, and Reload throws that tree away and reads
// it again, so a test can tell values in memory from values that were written.
struct VariableRun {
  // Declared before ts, which is initialized from it.
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  VariableRun() { open_database(ts, false); }
  // The reset comes first because it makes one variable node for each filter, and the
  // initialization fills these nodes by filter position.
  void Start(ConfigNode* filters) {
    ResetDatabaseFilterVariables(ts, filters->NumNodes(ts));
    InitializeDatabaseFilterVariables(ts, filters);
  }
  // The filter is given by its position in the configuration, not by its place in the run order.
  // It must be below the count passed to the last reset, as the index is not checked here.
  ConfigNode* Variable(int64_t filter, const char* name) {
    return ts->databaseFilterVariablesByFilter[static_cast<size_t>(filter)]->GetSubnode(ts, name);
  }
  ConfigNode* Saved() {
    // This form of the lookup yields null when nothing has been saved, and the tests compare
    // against that.
    return GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts)->GetSubnode(ts, "database_filters", false, false, false,
                                                                        false);
  }
  // The info file as the next process reads it.
  void Reload() {
    // With the old tree deleted, the pointer cleared and the loaded flag off, later lookups can
    // only see what Load brings in. Pointers obtained from Saved before this call are no longer
    // valid afterwards.
    delete_ConfigNode(ts, ts->databaseInfo);
    ts->databaseInfo = nullptr;
    ts->databaseInfoLoaded = false;
    GetDatabaseInfoHolder()->Load(ts);
  }
};

// The steps of the test below; run through RaisedText so that an error on the way
// fails the test with its text.
void VariablesBody(VariableRun& r) {
  ThreadStruct* ts = r.ts;
  Filters f(ts, kVariableFilters);
  r.Start(f.node);
  ASSERT_EQ(ts->databaseFilterVariablesByFilter.size(), 2u);
  // Initialization fills the list by filter and leaves this single pointer null.
  EXPECT_EQ(ts->databaseFilterVariables, nullptr);
  struct Expected {
    const char* name;
    uint32_t type;
    const char* value;
  };
  // The values are compared as text and the types separately. The bool is configured as "t" but
  // reads back as "true", which shows that it was converted and not kept as written.
  for (const Expected& e : {Expected{"n", CONFIG_NODE_INT, "-5"}, Expected{"u", CONFIG_NODE_UINT, "7"},
                            Expected{"s", CONFIG_NODE_STRING, "start"}, Expected{"b", CONFIG_NODE_BOOL, "true"},
                            Expected{"k", CONFIG_NODE_STRING, "page"}}) {
    SCOPED_TRACE(e.name);
    ConfigNode* v = r.Variable(0, e.name);
    EXPECT_EQ(v->nodeType, e.type);
    EXPECT_STREQ(v->GetStringValue(ts), e.value);
  }
  // The configuration gives constant as text, but the variable carries it as a bool node. A
  // variable without the setting has no such subnode at all, as the check on n shows.
  ConfigNode* constant = r.Variable(0, "k")->GetSubnode(ts, "constant");
  EXPECT_EQ(constant->nodeType, CONFIG_NODE_BOOL);
  EXPECT_TRUE(constant->GetBoolValue(ts));
  EXPECT_EQ(r.Variable(0, "n")->GetSubnode(ts, "constant", false, false, false, false), nullptr);
  // A variable of type node refers to a separate node that holds the data. An empty initial value
  // still gives it an empty node to refer to, so an expression can add subnodes at once.
  ConfigNode* tree = r.Variable(0, "t");
  ASSERT_EQ(tree->nodeType, CONFIG_NODE_NODE);
  ConfigNode* target = tree->ReferencedNode();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->SubnodeCount(), 0);
  // A filter without variables has an empty node of its own.
  EXPECT_EQ(ts->databaseFilterVariablesByFilter[1]->SubnodeCount(), 0);

  // The run changes them; the node variable grows subnodes.
  r.Variable(0, "n")->SetIntValue(ts, 41);
  r.Variable(0, "s")->SetStringValue(ts, "later");
  r.Variable(0, "b")->SetBoolValue(ts, false);
  // The dotted name creates seen with first below it, so the save has to handle more than one
  // level.
  config_set_string(ts, target, "seen.first", "yes");
  config_set_integer(ts, target, "count", 3);
  SaveDatabaseFilterVariables(ts, f.node);
  ConfigNode* saved = r.Saved();
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(saved->GetSubnode(ts, "counter", false, false, false, false), nullptr);
  // A filter without variables leaves no entry in the saved tree, although it has an empty node in
  // memory.
  EXPECT_EQ(saved->GetSubnode(ts, "plain", false, false, false, false), nullptr);

  // The next run, in a new process, starts from the saved values and types.
  r.Reload();
  r.Start(f.node);
  EXPECT_EQ(r.Variable(0, "n")->nodeType, static_cast<uint32_t>(CONFIG_NODE_INT));
  EXPECT_EQ(r.Variable(0, "n")->GetInt64Value(ts), 41);
  EXPECT_STREQ(r.Variable(0, "s")->GetStringValue(ts), "later");
  EXPECT_FALSE(r.Variable(0, "b")->GetBoolValue(ts));
  EXPECT_EQ(r.Variable(0, "u")->GetUInt64Value(ts), 7u);
  EXPECT_TRUE(r.Variable(0, "k")->GetSubnode(ts, "constant")->GetBoolValue(ts));
  ConfigNode* restored = r.Variable(0, "t")->ReferencedNode();
  ASSERT_NE(restored, nullptr);
  // The variable must refer to a new node after the restart, not to the one the first run filled.
  EXPECT_NE(restored, target);
  EXPECT_STREQ(restored->GetSubnodeString(ts, "seen.first"), "yes");
  EXPECT_EQ(restored->GetSubnode(ts, "count")->GetInt64Value(ts), 3);
  // The restored node is a copy: changing it leaves the saved one alone until the save.
  config_set_string(ts, restored, "seen.first", "changed");
  // The path shows the saved layout: filter name, variable name, then the subnodes of a node
  // variable directly below.
  EXPECT_STREQ(r.Saved()->GetSubnodeString(ts, "counter.t.seen.first"), "yes");

  // A variable added to the configuration since starts from its initial value.
  Filters grown(ts, std::string(kVariableFilters) +
                        "\n grown = { conditions = { x = { type = \"variable\" variable_name = \"x\" "
                        "variable_type = \"int\" initial_value = \"9\" } } }\n");
  // The new filter stands third, so its variables are at index 2. The filter counter keeps its
  // saved 41 for n although the number of filters has changed since the save.
  r.Start(grown.node);
  EXPECT_EQ(r.Variable(0, "n")->GetInt64Value(ts), 41);
  EXPECT_EQ(r.Variable(2, "x")->GetInt64Value(ts), 9);

  // force_rebuild starts every variable from its initial value, and its save replaces the
  // saved values.
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  r.Start(f.node);
  EXPECT_EQ(r.Variable(0, "n")->GetInt64Value(ts), -5);
  EXPECT_EQ(r.Variable(0, "t")->ReferencedNode()->SubnodeCount(), 0);
  SaveDatabaseFilterVariables(ts, f.node);
  // The option has to go before the next start. With it still set, n would begin at -5 in any
  // case, and the check could not show that the save had replaced the stored 41.
  ts->gs->commandLine->DeleteNode(ts, ts->gs->commandLine->GetSubnode(ts, "force_rebuild"));
  r.Reload();
  r.Start(f.node);
  EXPECT_EQ(r.Variable(0, "n")->GetInt64Value(ts), -5);
  EXPECT_EQ(r.Variable(0, "t")->ReferencedNode()->SubnodeCount(), 0);

  // A node variable that the expression left referring to nothing is saved empty.
  config_set_string(ts, r.Variable(0, "t")->ReferencedNode(), "a", "1");
  SaveDatabaseFilterVariables(ts, f.node);
  // The variable itself stays, but it now refers to nothing, and the save has to cope with a null
  // referenced node.
  r.Variable(0, "t")->SetNodeValue(ts, nullptr);
  SaveDatabaseFilterVariables(ts, f.node);
  ConfigNode* emptied = r.Saved()->GetSubnode(ts, "counter.t", false, false, false, false);
  ASSERT_NE(emptied, nullptr);
  EXPECT_EQ(emptied->SubnodeCount(), 0);
  // The variable nodes hang on the thread structure and not on the filters, so they are released
  // here explicitly.
  ts->ReleaseDatabaseFilterVariableNodes();
}

TEST(DatabaseFilters, VariablesHaveTheirTypesAndCarryOverBetweenRuns) {
  VariableRun r;
  // The helper returns this fixed text when the call finishes without an error. Any other text is
  // the error itself and shows up in the failure.
  EXPECT_EQ(RaisedText(r.ts, [&] { VariablesBody(r); }), "<nothing raised>");
}

TEST(DatabaseFilters, UnsupportedVariableTypeIsRefused) {
  VariableRun r;
  Filters f(r.ts, "a = { conditions = { v = { type = \"variable\" variable_name = \"v\" variable_type = \"float\" "
                  "initial_value = \"1\" } } }");
  // One filter, so one variable node. It is set up outside the captured call, as in Start, to
  // leave only the initialization to raise the error.
  ResetDatabaseFilterVariables(r.ts, 1);
  std::string text = RaisedText(r.ts, [&] { InitializeDatabaseFilterVariables(r.ts, f.node); });
  EXPECT_NE(text.find("unsupported variable type: float"), std::string::npos) << text;
  // The refused variable leaves nothing behind: the filter's node exists but has no half-made
  // entry.
  EXPECT_EQ(r.ts->databaseFilterVariablesByFilter[0]->SubnodeCount(), 0);
  r.ts->ReleaseDatabaseFilterVariableNodes();
}

// ---------------------------------------------------------------------------
// The filter table's header

// The combined profile with only the database fields given (configuration text), on
// internal_sql unless set otherwise, its database open.
struct FieldsProfile {
  // The order of these two members matters, because ts is read from p while the object is being
  // built.
  CombinedProfile p;
  ThreadStruct* ts = p.ts;
  explicit FieldsProfile(const std::string& fields) {
    ConfigNode* database = p.profile->GetSubnode(ts, "database");
    // Both nodes are removed before parsing, since the new text is read into the existing profile
    // and the profile's own fields would otherwise remain beside those of the test.
    for (const char* name : {"fields", "cross_reference_groups"}) {
      if (ConfigNode* node = database->GetSubnode(ts, name, false, false, false, true)) database->DeleteNode(ts, node);
    }
    // The groups are put back empty, because the profile's groups could name fields that no longer
    // exist. Everything else in the database section stays as the combined profile has it.
    std::string text = "combined = {\n database = {\n  fields = {\n" + fields + "  }\n  cross_reference_groups = { }\n }\n}\n";
    ParseConfigText(ts, p.profile, text.c_str(), "test fields", CFG_MODE_FILE);
    // Comes after the last change to the tree, so that cached settings do not go on describing the
    // removed nodes. The database is opened later by the caller, when the fields are final.
    RefreshConfigCaches(ts);
  }
  // The cast is unchecked and relies on the profile using an SQL database, as internal_sql and the
  // server types set by the tests do.
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(ts)); }
};

TEST(DatabaseFilters, HeaderNamesTheMainTableColumnsInOrder) {
  FieldsProfile f(R"(
    date_time = { type = "string" log_field = "date_time" }
    page = { type = "string" log_field = "page" }
    hits = { type = "int" log_field = "size" integer_bits = "64" }
    seconds = { type = "float" log_field = "size" }
    agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
    first_seen = { type = "string" source_database_field = "date_time" aggregation_method = "min" }
    order = { type = "int" log_field = "size" integer_bits = "16" }
  )");
  ThreadStruct* ts = f.ts;
  open_database(ts, false);
  // The builder's column list is compared as a whole below, so nothing from an earlier build may
  // be left in it.
  ts->databaseFilter.columnFields.clear();
  // The text put in beforehand must survive, which shows that the builder appends to the select
  // list instead of replacing it.
  sstring select("before: ");
  ConfigNode* header = BuildDatabaseFilterTableHeader(ts, select);
  std::string columns;
  for (int64_t i = 0; i < header->SubnodeCount(); i++) {
    ConfigNode* column = header->SubnodeAt(i);
    // The field_name setting repeats the node's own name in every column.
    EXPECT_STREQ(column->GetSubnodeString(ts, "field_name"), column->GetName());
    columns += std::string(column->GetName()) + ":" + column->GetSubnodeString(ts, "table_field_type") + " ";
  }
  EXPECT_STREQ(header->GetName(), "header");
  // The caller owns the header and deletes it, after the names and types have been copied into the
  // string.
  delete_ConfigNode(ts, header);
  int64_t page = get_database_field_num(ts, "page");
  int64_t hits = get_database_field_num(ts, "hits");
  int64_t order = get_database_field_num(ts, "order");
  // The field that lives only in cross-reference tables (first_seen) has no column.
  EXPECT_EQ(columns,
            "loadorder:int64 db_filters_computed:int date_time:int bottomleveldate:int page:database_itemnum "
            "hits:int64 seconds:float agent_text:varchar order:int16 ");
  // The quoting depends on the back end, so the expected name is taken from the field itself and
  // only its difference from the bare word is checked.
  std::string orderColumn = get_database_fields_info(ts)->GetFieldInfo(ts, order)->GetSQLColumnName(ts).text;
  EXPECT_NE(orderColumn, "order");  // a keyword is quoted in the select list
  EXPECT_EQ(std::string(select.text), "before: loadorder, db_filters_computed, date_time, bottomleveldate, page, hits, "
                                      "seconds, agent_text, " + orderColumn);
  // One entry for each header column, with -1 where the column stands for no field of its own. The
  // date_time column gets -1 and bottomleveldate, at index 3, carries the date_time field number,
  // so the two are easily confused when this list is changed.
  std::vector<int32_t> expected = {-1, -1, -1, static_cast<int32_t>(get_database_field_num(ts, "date_time")),
                                   static_cast<int32_t>(page), static_cast<int32_t>(hits),
                                   static_cast<int32_t>(get_database_field_num(ts, "seconds")),
                                   static_cast<int32_t>(get_database_field_num(ts, "agent_text")),
                                   static_cast<int32_t>(order)};
  EXPECT_EQ(ts->databaseFilter.columnFields, expected);

  // The header is one a local table reads: its columns and their widths follow.
  sstring name("f_header_check");
  sstring list;
  header = BuildDatabaseFilterTableHeader(ts, list);
  LocalFileTable* table = NewLocalFileTableFromSstring(ts, header, name, false, false, nullptr, true, 0);
  // The header can be deleted as soon as the table exists, because the checks that follow read the
  // table's own columns.
  delete_ConfigNode(ts, header);
  ASSERT_EQ(table->columns.size(), 9u);
  EXPECT_EQ(table->columns[1].name, sstring("db_filters_computed"));
  EXPECT_EQ(table->columns[4].type, TABLE_COLUMN_DATABASE_ITEMNUM);
  EXPECT_EQ(table->columns[7].type, TABLE_COLUMN_VARCHAR);
  release_table(ts, table);
}

// ---------------------------------------------------------------------------
// Write-back

using RowsDatabaseFiltersTest = std::vector<std::vector<int64_t>>;

// An internal_sql database with tables of three integer columns (loadorder,
// db_filters_computed, hits) filled and read through the local table engine.
struct WriteBack {
  // With one integer field the main table has just loadorder, db_filters_computed and hits. This
  // must match the three columns that Make creates and Read expects.
  FieldsProfile f{R"(hits = { type = "int" log_field = "size" integer_bits = "64" })"};
  ThreadStruct* ts = f.ts;
  SQLConnection* connection = nullptr;
  WriteBack() {
    open_database(ts, false);
    connection = f.Db()->GetSQLConnection(ts);
  }
  // This body runs before the members are destroyed, so a table name set by an update test is gone
  // when the profile is torn down.
  ~WriteBack() { ts->mainTableName = ""; }
  // Replaces a table of the same name, so cases in a loop can reuse names. The type of hits can be
  // changed to give the filter table a layout that differs from the main table's.
  void Make(const char* name, const RowsDatabaseFiltersTest& rows, const char* hitsType = "int64") {
    connection->DropTableIfExists(ts, name);
    // The query returns a result object that the caller owns, even for a statement without rows.
    delete connection->RunQuery(
        ts, sstring("create table ") + name + " (loadorder int64, db_filters_computed int8, hits " + hitsType + ")");
    LocalFileTable* table = NewLocalFileTable(ts, nullptr, name, false, false, nullptr, false, 0);
    for (size_t r = 0; r < rows.size(); r++)
      for (size_t c = 0; c < rows[r].size(); c++)
        table->SetIntCell(ts, static_cast<int64_t>(r), static_cast<uint32_t>(c), rows[r][c]);
    release_table(ts, table);
    // The cells are written directly into the table and not through the connection, so a row count
    // it had remembered for this name would be out of date.
    connection->ClearNumRowsCache(ts, name);
  }
  // Returns the rows in stored order without sorting, so the comparisons also check where the
  // write-back puts new rows.
  RowsDatabaseFiltersTest Read(const char* name) {
    RowsDatabaseFiltersTest rows;
    LocalFileTable* table = NewLocalFileTable(ts, nullptr, name, false, true, nullptr, false, 0);
    for (int64_t r = 0; r < table->GetNumRows(); r++) {
      std::vector<int64_t> row;
      for (uint32_t c = 0; c < 3; c++) row.push_back(table->GetIntCell(ts, r, c, false));
      rows.push_back(row);
    }
    release_table(ts, table);
    return rows;
  }
  bool Exists(const char* name) { return connection->TableExists(ts, name); }
  void Force(bool on) {
    // Turning it on twice or off when it is not set does no harm, which lets the loops call this
    // for each case.
    if (on) {
      config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
    } else if (ConfigNode* n = ts->gs->commandLine->GetSubnode(ts, "force_rebuild", false, false, false, false)) {
      ts->gs->commandLine->DeleteNode(ts, n);
    }
  }
  // Null means that no write-back is recorded as unfinished. A completed write-back must leave it
  // that way.
  ConfigNode* Pending() {
    return GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts)->GetSubnode(ts, "database_filter_write_back", false,
                                                                        false, false, false);
  }
};

// Rows 2 and 4 have 0 in the middle column and count as not yet filtered; rows 1 and 3 are already
// done.
const RowsDatabaseFiltersTest kMain = {{1, 1, 10}, {2, 0, 20}, {3, 1, 30}, {4, 0, 40}};

TEST(DatabaseFilters, WriteBackReplacesTheUnfilteredRows) {
  WriteBack w;
  ThreadStruct* ts = w.ts;
  w.Make("main_table", kMain);
  // Row 2 is missing here on purpose, as if a filter had rejected it. The write-back deletes rows
  // 2 and 4 and adds the new row 4, so the table goes from 4 rows to 4 - 2 + 1 = 3.
  w.Make("f_main_table_p1", {{4, 1, 41}});
  // Asking for the count now makes the connection remember 4. Without this the later check for 3
  // could pass by simply counting afresh.
  EXPECT_EQ(w.connection->GetTableNumRows(ts, "main_table"), 4);
  CopyFilteredRowsToMainTable(ts, "f_main_table_p1");
  EXPECT_EQ(w.Read("main_table"), (RowsDatabaseFiltersTest{{1, 1, 10}, {3, 1, 30}, {4, 1, 41}}));
  EXPECT_FALSE(w.Exists("f_main_table_p1"));
  // The count the connection keeps follows the change.
  EXPECT_EQ(w.connection->GetTableNumRows(ts, "main_table"), 3);
  EXPECT_EQ(w.Pending(), nullptr);

  // The filters worked on the main table itself: nothing to do.
  CopyFilteredRowsToMainTable(ts, "main_table");
  EXPECT_EQ(w.Read("main_table"), (RowsDatabaseFiltersTest{{1, 1, 10}, {3, 1, 30}, {4, 1, 41}}));
}

TEST(DatabaseFilters, ForcedWriteBackOnInternalSQLReplacesEveryRow) {
  WriteBack w;
  ThreadStruct* ts = w.ts;
  w.Force(true);
  // Alike layouts: the data file moves; different ones: the rows are copied.
  for (const char* hitsType : {"int64", "int32"}) {
    SCOPED_TRACE(hitsType);
    w.Make("main_table", kMain);
    // The rows are out of loadorder order to show that they arrive as the filter table has them.
    // Rows 3 and 4 are absent and must disappear, including row 3, which was already marked as
    // computed.
    w.Make("f_main_table_p0", {{2, 1, 21}, {1, 1, 11}}, hitsType);
    EXPECT_EQ(w.connection->GetTableNumRows(ts, "main_table"), 4);
    CopyFilteredRowsToMainTable(ts, "f_main_table_p0");
    EXPECT_EQ(w.Read("main_table"), (RowsDatabaseFiltersTest{{2, 1, 21}, {1, 1, 11}}));
    EXPECT_FALSE(w.Exists("f_main_table_p0"));
    // Besides the table no longer being listed, its directory on disk must be gone, also when the
    // data file was moved out of it.
    EXPECT_FALSE(std::filesystem::exists(get_table_directory(ts, "f_main_table_p0").text));
    EXPECT_EQ(w.connection->GetTableNumRows(ts, "main_table"), 2);
    EXPECT_EQ(w.Pending(), nullptr);
  }
  w.Force(false);
}

TEST(DatabaseFilters, WriteBackDuringAnUpdateAppendsAndEmptiesTheUpdateTable) {
  WriteBack w;
  ThreadStruct* ts = w.ts;
  w.Make("main_table", {{1, 1, 10}});
  w.Make("main_table_update", {{2, 0, 20}, {3, 0, 30}});
  w.Make("f_main_table_p0", {{2, 1, 21}, {3, 1, 31}});
  // This name tells the write-back that an update is running: rows are read from the update table,
  // while the filtered ones still go to main_table.
  ts->mainTableName = "main_table_update";
  CopyFilteredRowsToMainTable(ts, "f_main_table_p0");
  // Row 1 stays in front and both filtered rows follow, giving 1 + 2 = 3 rows. Nothing is deleted
  // from the main table, although the update table gives up its rows.
  EXPECT_EQ(w.Read("main_table"), (RowsDatabaseFiltersTest{{1, 1, 10}, {2, 1, 21}, {3, 1, 31}}));
  // A later pass (a pause, then the end of the update) must not copy them again.
  EXPECT_TRUE(w.Read("main_table_update").empty());
  EXPECT_FALSE(w.Exists("f_main_table_p0"));
  EXPECT_EQ(w.connection->GetTableNumRows(ts, "main_table"), 3);
}

TEST(DatabaseFilters, AnInterruptedWriteBackIsFinishedWithoutLossOrDoubles) {
  WriteBack w;
  ThreadStruct* ts = w.ts;
  // Each case is a state in which a process could have stopped. The kept count tells old rows from
  // inserted ones: with 2 kept and 3 rows present, one row comes from the broken insert and must
  // not end up in the table twice.
  struct Case {
    const char* name;
    RowsDatabaseFiltersTest mainRows;   // the main table as the crash left it
    int64_t kept;    // the recorded rows kept (-1: before the delete)
    bool filterTableLeft;
    RowsDatabaseFiltersTest expected;
  };
  const RowsDatabaseFiltersTest filtered = {{2, 1, 21}, {4, 1, 41}};
  // With -1 the unfiltered rows 2 and 4 are still in the table and have to be deleted first. In
  // the last case the missing filter table means that the insert was complete, so the rows stay as
  // they are and just the record has to go.
  const Case cases[] = {
      {"before the delete", kMain, -1, true, {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}},
      {"after the delete", {{1, 1, 10}, {3, 1, 30}}, 2, true, {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}},
      {"part of the insert", {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}}, 2, true,
       {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}},
      {"after the insert", {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}, 2, true,
       {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}},
      {"after the drop", {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}, 2, false,
       {{1, 1, 10}, {3, 1, 30}, {2, 1, 21}, {4, 1, 41}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.Make("main_table", c.mainRows);
    // Makes sure the last case really starts without a filter table, whatever the case before it
    // left.
    w.connection->DropTableIfExists(ts, "f_main_table_p1");
    if (c.filterTableLeft) w.Make("f_main_table_p1", filtered);
    ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
    // The dotted name creates the record along with its first entry. The call returns the entry,
    // so its parent is the record that takes the other settings.
    ConfigNode* record = config_set_string(ts, info, "database_filter_write_back.filter_table", "f_main_table_p1");
    record = record->parentNode;
    config_set_string(ts, record, "read_table", "main_table");
    config_set_string(ts, record, "target_table", "main_table");
    config_set_bool(ts, record, "update", false);
    config_set_bool(ts, record, "all_rows", false);
    config_set_integer(ts, record, "kept_rows", c.kept);
    // The record is written out before finishing starts, as it would be on disk after a crash.
    GetDatabaseInfoHolder()->Save(ts);
    FinishPendingDatabaseFilterWriteBack(ts);
    EXPECT_EQ(w.Read("main_table"), c.expected);
    EXPECT_FALSE(w.Exists("f_main_table_p1"));
    EXPECT_EQ(w.Pending(), nullptr);
    // Nothing left to finish: a second call changes nothing.
    FinishPendingDatabaseFilterWriteBack(ts);
    EXPECT_EQ(w.Read("main_table"), c.expected);
  }

  // A record naming something other than a plain table is refused before any statement.
  w.Make("main_table", kMain);
  // The two other names are valid, so the refusal can only be due to this one. The main table must
  // come through with all four rows.
  config_set_string(ts, GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts), "database_filter_write_back.filter_table",
                    "x; drop table main_table");
  ConfigNode* record = w.Pending();
  config_set_string(ts, record, "read_table", "main_table");
  config_set_string(ts, record, "target_table", "main_table");
  std::string text = RaisedText(ts, [&] { FinishPendingDatabaseFilterWriteBack(ts); });
  EXPECT_NE(text.find("not a plain table name"), std::string::npos) << text;
  EXPECT_EQ(w.Read("main_table"), kMain);
  // A refused record is left in place, so the test removes it itself.
  GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts)->DeleteNode(ts, w.Pending());
}

// No server is needed: a recording connection of the given type collects the statements, and the
// list is compared in order. The words "insert" and "drop" stand for statements checked by their
// beginning, because the rest of their text is not fixed here.
TEST(DatabaseFilters, WriteBackStatementsOnTheServerBackEnds) {
  WriteBack w;
  ThreadStruct* ts = w.ts;
  struct Case {
    SQLServerType type;
    bool force;
    bool update;
    std::vector<std::string> expected;
  };
  // Outside an update the delete must come before the insert. In a forced run its condition
  // matches every row, so in the other order it would take the new rows as well. The Oracle case
  // expects no opening statement, but it still ends with a commit.
  const Case cases[] = {
      {SQL_SERVER_TYPE_MYSQL, true, false,
       {"start transaction", "delete from main_table where true", "insert", "commit", "drop"}},
      {SQL_SERVER_TYPE_MYSQL, false, false,
       {"start transaction", "delete from main_table where db_filters_computed = 0", "insert", "commit", "drop"}},
      {SQL_SERVER_TYPE_ODBC_MYSQL, true, false,
       {"start transaction", "delete from main_table where 1=1", "insert", "commit", "drop"}},
      {SQL_SERVER_TYPE_ODBC_MSSQL, true, false,
       {"begin transaction", "delete from main_table where 1=1", "insert", "commit transaction", "drop"}},
      {SQL_SERVER_TYPE_ODBC_ORACLE, false, false,
       {"delete from main_table where db_filters_computed = 0", "insert", "commit", "drop"}},
      // During an update nothing leaves main_table; the update table gives up the rows.
      {SQL_SERVER_TYPE_MYSQL, false, true,
       {"start transaction", "insert", "delete from main_table_update where db_filters_computed = 0", "commit",
        "drop"}},
  };
  // Remembered because the database object is lent another connection for each case and must get
  // its own back.
  SQLConnection* own = w.f.Db()->sqlConnection;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.force ? " forced" : "") + (c.update ? " update" : ""));
    std::vector<std::string> recorded;
    // Declared after the list it writes to, so it is destroyed first. It lives for one pass of the
    // loop, and the database must not point to it beyond that.
    std::unique_ptr<SQLConnection> recording(SQLConnection::NewRecordingConnection(ts, c.type, &recorded));
    w.f.Db()->sqlConnection = recording.get();
    w.Force(c.force);
    ts->mainTableName = c.update ? "main_table_update" : "main_table";
    try {
      CopyFilteredRowsToMainTable(ts, "f_main_table_p1");
    } catch (...) {
      // The recording connection is destroyed as the error leaves the loop, so the database's own
      // one has to be restored before the error is passed on.
      w.f.Db()->sqlConnection = own;
      throw;
    }
    w.f.Db()->sqlConnection = own;
    // The session settings a connection of the kind starts with are not the write-back's.
    std::vector<std::string> sent;
    // A position of 0 from rfind with start 0 means that the statement begins with the text, so
    // those starting with "SET " are left out.
    for (const std::string& statement : recorded)
      if (statement.rfind("SET ", 0) != 0) sent.push_back(statement);
    // The loop below uses one index for both lists, so unequal lengths have to end the test here.
    ASSERT_EQ(sent.size(), c.expected.size()) << testing::PrintToString(sent);
    for (size_t i = 0; i < sent.size(); i++) {
      if (c.expected[i] == "insert") {
        EXPECT_EQ(sent[i].rfind("insert into main_table ", 0), 0u) << sent[i];
        EXPECT_NE(sent[i].find("f_main_table_p1"), std::string::npos) << sent[i];
      } else if (c.expected[i] == "drop") {
        EXPECT_EQ(sent[i].rfind("drop table", 0), 0u) << sent[i];
      } else {
        EXPECT_EQ(sent[i], c.expected[i]);
      }
    }
  }
  w.Force(false);
}

// On MariaDB the write-back is one transaction: a failing insert leaves the main table
// with all its rows.
class MariaDBWriteBack : public testing::TestWithParam<const char*> {};

TEST_P(MariaDBWriteBack, AFailedWriteBackKeepsTheMainTable) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  SKIP_WITHOUT_SQL_SERVER(server);
  FieldsProfile f(R"(hits = { type = "int" log_field = "size" integer_bits = "64" })");
  ThreadStruct* ts = f.ts;
  ScopedEnvironment environment;
  // The ODBC files have to be named before the database is opened, since the ODBC back end looks
  // for its data source there.
  environment.Set("ODBCSYSINI", server.at("odbcsysini"));
  environment.Set("ODBCINI", server.at("odbcini"));
  // A name of its own keeps the test's tables apart from those of other runs on the same server.
  std::string database = UniqueSQLName("qdf");
  f.p.Set("database.options.server.type", GetParam());
  f.p.Set("database.options.server.dsn", server.at("dsn"));
  f.p.Set("database.options.server.socket", server.at("socket"));
  f.p.Set("database.options.server.username", server.at("user"));
  f.p.Set("database.options.server.password", server.at("password"));
  f.p.Set("database.options.server.database_name", database);
  open_database(ts, false);
  SQLConnection* connection = f.Db()->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);
  auto run = [&](const std::string& statement) { delete connection->RunQuery(ts, sstring(statement.c_str())); };
  // The query sorts by loadorder because a server promises no order by itself. Each row becomes
  // "loadorder:hits", such as "2:20".
  auto rows = [&](const char* table) {
    std::vector<std::string> found;
    std::unique_ptr<SQLQueryResult> result(
        connection->RunQuery(ts, sstring("select loadorder, hits from ") + table + " order by loadorder"));
    // A null row marks the end. The rows are not freed here; the result object is released when
    // the lambda returns.
    while (SQLQueryResultRow* row = result->FetchRow(ts))
      found.push_back(std::string(row->GetColumnAsString(0)) + ":" + row->GetColumnAsString(1));
    return found;
  };
  // The steps run inside a lambda so that an error in them still leads on to the statement that
  // drops the test database.
  auto body = [&] {
    run("create table main_table (loadorder bigint, db_filters_computed tinyint, hits bigint)");
    // Rows 2 and 3 are unfiltered, so they are the ones the write-back deletes before it inserts.
    run("insert into main_table values (1, 1, 10), (2, 0, 20), (3, 0, 30)");
    // A partition table whose rows do not fit: the insert fails after the delete ran.
    run("create table f_main_table_p0 (loadorder bigint, db_filters_computed tinyint)");
    run("insert into f_main_table_p0 values (2, 1)");
    EXPECT_NE(RaisedText(ts, [&] { CopyFilteredRowsToMainTable(ts, "f_main_table_p0"); }), "<nothing raised>");
    // The deleted rows 2 and 3 are back with their old values, so the delete was undone along with
    // the failed insert. The filter table must also still exist, or its rows would be lost.
    EXPECT_EQ(rows("main_table"), (std::vector<std::string>{"1:10", "2:20", "3:30"}));
    EXPECT_TRUE(connection->TableExists(ts, "f_main_table_p0"));

    // A good one goes through, and the cached count follows.
    run("drop table f_main_table_p0");
    run("create table f_main_table_p0 (loadorder bigint, db_filters_computed tinyint, hits bigint)");
    run("insert into f_main_table_p0 values (3, 1, 31)");
    // Makes the connection remember 3 rows. The write-back then deletes rows 2 and 3 and inserts a
    // new row 3, so the count has to become 3 - 2 + 1 = 2.
    EXPECT_EQ(connection->GetTableNumRows(ts, "main_table"), 3);
    CopyFilteredRowsToMainTable(ts, "f_main_table_p0");
    EXPECT_EQ(rows("main_table"), (std::vector<std::string>{"1:10", "3:31"}));
    EXPECT_FALSE(connection->TableExists(ts, "f_main_table_p0"));
    EXPECT_EQ(connection->GetTableNumRows(ts, "main_table"), 2);
  };
  std::string error = RaisedText(ts, body);
  // The database is dropped before the result is checked, so it is removed after a failure too.
  run("drop database if exists " + database);
  EXPECT_EQ(error, "<nothing raised>");
  // The environment object is destroyed before the profile, as it was declared later. Closing here
  // ends the connection while the ODBC settings are still in force.
  f.p.CloseDatabase();
}

// The test is repeated for each back end that the helper lists, and the listed value becomes the
// server type in the profile.
INSTANTIATE_TEST_SUITE_P(DatabaseFilters, MariaDBWriteBack, testing::ValuesIn(LiveSQLBackEnds()));

}  // namespace
