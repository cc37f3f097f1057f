// SSQL conditions bound to a table and decided row by row: NULLs, 0, negative numbers,
// floats, strings, dates and regular expressions, and the errors of binding and
// evaluation.
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "ssql_test_support.h"
#include "table_test_support.h"

namespace {

struct SSQLConditionTest : TableTest {
  LocalFileTable* facts = nullptr;

  void SetUp() override {
    TableTest::SetUp();
    facts = Create("facts", Header({{"n", "int64"}, {"b", "int8"}, {"f", "float"}, {"s", "varchar"}, {"d", "int64"}}));
    struct Row {
      int64_t n, b;
      double f;
      const char* s;
      int64_t d;
    };
    const Row rows[] = {
        {0, 0, 0.0, "abc", 1706702400},                                   // 2024-01-31 12:00:00
        {5, 1, 3.9, "ABC", 1706702399},                                   // one second earlier
        {-5, -2, 4.0, "xaBcx", 1706788800},                               // 2024-02-01 12:00:00
        {kTableNullInt, kTableNullInt, kTableNullFloat, nullptr, kTableNullInt},
        {3, 127, -2.5, "it's", 0},
        {4, -128, 3.7, "", 951782400},                                    // 2000-02-29 00:00:00
    };
    for (int64_t r = 0; r < 6; r++) {
      facts->SetIntCell(ts, r, 0, rows[r].n);
      facts->SetIntCell(ts, r, 1, rows[r].b);
      facts->SetFloatCell(ts, r, 2, rows[r].f);
      facts->SetStringCell(ts, r, 3, rows[r].s);
      facts->SetIntCell(ts, r, 4, rows[r].d);
    }
    release_table(ts, facts);
    facts = nullptr;
  }

  // The rows of the table that the WHERE condition of the statement selects.
  std::vector<int64_t> Rows(const std::string& statement) {
    auto q = ParseSSQL(ts, statement);
    Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
    std::vector<int64_t> rows;
    try {
      q->CompileCondition(ts, q->whereCondition, table);
      for (int64_t r = 0; r < table->GetNumRows(); r++)
        if (q->whereCondition->RowMatches(ts, table, r)) rows.push_back(r);
    } catch (...) {
      release_table(ts, table);
      throw;
    }
    release_table(ts, table);
    return rows;
  }
  std::vector<int64_t> Where(const std::string& condition) { return Rows("select * from facts where " + condition); }
  std::string WhereRaises(const std::string& condition) {
    return RaisedMessage(ts, [&] { Where(condition); });
  }
};

using RowList = std::vector<int64_t>;

// glibc's default thread stack when the stack limit is unlimited: the smallest stack a
// thread of the program is given.
constexpr size_t kSmallThreadStack = 2 * 1024 * 1024;

// Runs f on a thread of its own with a stack of that size, and waits for it.
void RunOnStackOf(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

TEST_F(SSQLConditionTest, ComparisonsOfIntegersNullsZeroAndNegatives) {
  struct Case {
    const char* where;
    RowList rows;
  };
  const Case cases[] = {
      {"n = 0", {0}},
      {"n = 5", {1}},
      {"n = -5", {2}},
      {"n != 5", {0, 2, 3, 4, 5}},      // a 0 is different from 5
      {"n != 0", {1, 2, 3, 4, 5}},
      {"n > 0", {1, 4, 5}},             // NULL is neither greater nor smaller
      {"n >= -5", {0, 1, 2, 4, 5}},
      {"n < 0", {2}},
      {"n <= 3", {0, 2, 4}},
      {"0 < n", {1, 4, 5}},
      {"n is null", {3}},
      {"not n is null", {0, 1, 2, 4, 5}},
      {"b is null", {3}},               // a narrow NULL (all ones) reads as NULL
      {"b = 127 or b = -128", {4, 5}},
      {"b < 0", {2, 5}},
      {"n = b", {0, 3}},            // two NULLs hold the same value
      {"n > b", {1, 5}},
      {"5 = 5", {0, 1, 2, 3, 4, 5}},
      {"'5' = 5", {0, 1, 2, 3, 4, 5}},
      {"true", {0, 1, 2, 3, 4, 5}},
      {"n = true", {}},
      {"b = true", {1}},
      {"n = 5 or n = -5", {1, 2}},
      {"n > 0 and n < 5", {4, 5}},
      {"not (n > 0)", {0, 2, 3}},
      {"not n > 0 and n < 5", {0, 2}},
      {"(n = 3 or n = 4) and not b < 0", {4}},
      {"! n = 0", {1, 2, 3, 4, 5}},
      // A column against a constant: a narrow -1 is NULL, a text counts by its leading
      // number, a fraction of zero is the integer and any other is no integer.
      {"b = -1", {}},
      {"n = '5 apples'", {1}},
      {"n = 5.0", {1}},
      {"n = 4.5", {}},
      {"-5 = n", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Where(c.where), c.rows);
  }
}

TEST_F(SSQLConditionTest, FloatsAndFractionsCompareWithTheirFractions) {
  struct Case {
    const char* where;
    RowList rows;
  };
  const Case cases[] = {
      {"f > 3.7", {1, 2}},    // 3.9 and 4.0; the cell 3.7 is not greater
      {"f >= 3.7", {1, 2, 5}},
      {"f = 3.7", {5}},
      {"f != 3.7", {0, 1, 2, 3, 4}},
      {"f > 3", {1, 2, 5}},
      {"f = 4", {2}},
      {"f < 0", {4}},
      {"f < -2.4", {4}},
      {"f >= 0", {0, 1, 2, 5}},   // the float NULL takes no part in an order
      {"f <= 1e308", {0, 4}},     // '1e308' is no plain number: its value is 1
      {"f is null", {3}},
      {"n < 3.7", {0, 2, 4}},     // 3 < 3.7 on an integer column too
      {"n > 3.5", {1, 5}},
      {"n = 3.0", {4}},
      {"n = 3.5", {}},
      {"n > -5.5", {0, 1, 2, 4, 5}},
      {"n >= '4.00'", {1, 5}},
      {"f > n", {2}},             // 4.0 > -5; both sides as numbers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Where(c.where), c.rows);
  }
}

TEST_F(SSQLConditionTest, StringsComparedAsTextKeepTheirCase) {
  struct Case {
    const char* where;
    RowList rows;
  };
  const Case cases[] = {
      {"s = 'abc'", {0}},
      {"s = 'ABC'", {1}},
      {"S = 'ABC'", {1}},            // names fold, constants do not
      {"'ABC' = s", {1}},
      {"s != 'abc'", {1, 2, 3, 4, 5}},
      {"s = 'it''s'", {4}},
      {"s = \"it's\"", {}},          // double quotes make a name: no such column, see below
      {"s = ''", {5}},
      {"s = 'x' or s = 'abc'", {0}},
      {"s = s", {0, 1, 2, 3, 4, 5}},
      {"s is null", {3}},
      {"not s is null and s != ''", {0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    if (std::string(c.where).find('"') != std::string::npos) {
      EXPECT_EQ(WhereRaises(c.where), "Can't find tableAlias=facts, fieldName=it's in table facts");
      continue;
    }
    EXPECT_EQ(Where(c.where), c.rows);
  }
}

TEST_F(SSQLConditionTest, RegularExpressionsMatchAnywhereAndKeepTheirCase) {
  struct Case {
    const char* where;
    RowList rows;
  };
  const Case cases[] = {
      {"s regexp 'a.c'", {0, 2}},
      {"s regexp 'A.C'", {1}},
      {"s regexp '[Bb]c'", {0, 2}},
      {"s regexp '[Bb][Cc]'", {0, 1, 2}},
      {"s regexp '^$'", {5}},
      {"s regexp '^x.*x$'", {2}},
      {"s regexp 'it''s'", {4}},
      {"s regexp ''''", {4}},
      {"s regexp '(b|B)(c|C)x'", {2}},
      {"not s regexp 'a'", {1, 3, 4, 5}},
      {"n regexp '^-'", {2}},         // the cell's text
      {"s regexp s", {0}},          // the pattern of the first row stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Where(c.where), c.rows);
  }
}

TEST_F(SSQLConditionTest, DateConstantsAreSecondsSince1970) {
  EXPECT_EQ(Where("d >= '2024-01-31 12:00:00'"), (RowList{0, 2}));
  EXPECT_EQ(Where("d = '2024-01-31 11:59:59'"), (RowList{1}));
  EXPECT_EQ(Where("d = '2024-01-31T12:00:00'"), (RowList{0}));
  EXPECT_EQ(Where("d = '2000-02-29 00:00:00'"), (RowList{5}));
  EXPECT_EQ(Where("d < '1970-01-01 00:00:01'"), (RowList{4}));

  auto q = ParseSSQL(ts, "select * from facts where d >= '2024-01-31 12:00:00'");
  Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
  q->CompileCondition(ts, q->whereCondition, table);
  EXPECT_EQ(q->whereCondition->right->value, 1706702400);
  release_table(ts, table);

  for (const char* bad : {"d = '2024-02-30 00:00:00'", "d = '2023-02-29 00:00:00'", "d = '2024-13-01 00:00:00'",
                          "d = '2024-01-01 24:00:00'", "d = '2024-01-01 12:60:00'", "d = '2024-01-01/12:00:00'",
                          "d = '2024-01-0x 12:00:00'"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(WhereRaises(bad), "$lang_messages.ERROR_SSQL_INVALID_DATE_CONSTANT");
    EXPECT_EQ(std::string(GetErrorParameter(ts, 1).text), std::string(bad).substr(5, 19));
  }
}

TEST_F(SSQLConditionTest, BindingFindsColumnsByAliasOrTableName) {
  EXPECT_EQ(Rows("select * from facts x where x.n = 5"), (RowList{1}));
  EXPECT_EQ(Rows("select * from facts x where facts.n = 5"), (RowList{1}));
  EXPECT_EQ(Rows("select * from facts x where n = 5"), (RowList{1}));

  auto q = ParseSSQL(ts, "select * from facts x where x.F > 1 and s = 'a'");
  Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
  q->CompileCondition(ts, q->whereCondition, table);
  const SSQLCondition* f = q->whereCondition->left->left;
  EXPECT_STREQ(f->tableName.text, "x");
  EXPECT_STREQ(f->fieldName.text, "f");
  EXPECT_EQ(f->columnNumber, 2);
  EXPECT_TRUE(f->isFloat);
  const SSQLCondition* s = q->whereCondition->right->left;
  EXPECT_EQ(s->columnNumber, 3);
  EXPECT_FALSE(s->isFloat);
  EXPECT_TRUE(s->IsVarcharIdentifier(ts, table));
  EXPECT_FALSE(f->IsVarcharIdentifier(ts, table));
  // Operand values: a float cell truncated toward zero, NULL as the smallest int64.
  EXPECT_EQ(q->whereCondition->left->left->GetOperandValue(ts, table, 1), 3);
  EXPECT_EQ(q->whereCondition->left->left->GetOperandValue(ts, table, 4), -2);
  EXPECT_EQ(q->whereCondition->left->left->GetOperandValue(ts, table, 3), INT64_MIN);

  // A copy is unbound until it is compiled, then decides alike.
  std::unique_ptr<SSQLCondition> copy(q->whereCondition->Copy());
  EXPECT_EQ(copy->left->left->columnNumber, -1);
  EXPECT_STREQ(copy->Dump(ts).text, q->whereCondition->Dump(ts).text);
  q->CompileCondition(ts, copy.get(), table);
  for (int64_t r = 0; r < table->GetNumRows(); r++)
    EXPECT_EQ(copy->RowMatches(ts, table, r), q->whereCondition->RowMatches(ts, table, r));
  release_table(ts, table);
}

// Parts that read no row are decided once, when the tree is compiled: the tree left
// selects the same rows, and raises where a row's evaluation would have raised first.
TEST_F(SSQLConditionTest, ConstantPartsAreFoldedWhenCompiled) {
  struct Case {
    const char* where;
    RowList rows;
    const char* compiled;  // the tree's text once compiled
  };
  const Case cases[] = {
      {"1 = 1", {0, 1, 2, 3, 4, 5}, "true"},
      {"1 = 1 and n > 0", {1, 4, 5}, "(n > 0)"},
      {"n > 0 and 2 > 1", {1, 4, 5}, "(n > 0)"},
      {"(1 = 1 and 2 = 2) and n = 5", {1}, "(n = 5)"},
      {"'5' = 5 and b = 1", {1}, "(b = 1)"},
      {"not 1 = 2 and n = 5", {1}, "(n = 5)"},
      {"1 = 2 or n = 5", {1}, "(n = 5)"},
      {"n = 5 or 1 = 2", {1}, "(n = 5)"},
      {"1 = 1 or n = 5", {0, 1, 2, 3, 4, 5}, "true"},
      {"n < 1 and (2 < 1 or n = -5)", {2}, "((n < 1) AND (n = -5))"},
      // A part false for every row stays: it has no node of its own to become.
      {"1 = 2", {}, "(1 = 2)"},
      {"1 = 2 and n = 5", {}, "((1 = 2) AND (n = 5))"},
      {"n = 5 or 1 = 1", {0, 1, 2, 3, 4, 5}, "((n = 5) OR true)"},
      // A fraction is compared with its fraction.
      {"3.7 < 3.9 and n = 4", {5}, "(n = 4)"},
      {"3.9 < 3.7 or n = 4", {5}, "(n = 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(Where(c.where), c.rows);
    auto q = ParseSSQL(ts, std::string("select * from facts where ") + c.where);
    Table* table = q->OpenTableWithAlias(ts, q->fromTableName, q->fromTableAlias, false);
    q->CompileCondition(ts, q->whereCondition, table);
    EXPECT_STREQ(q->whereCondition->Dump(ts).text, c.compiled);
    release_table(ts, table);
  }
  // A part that no row reaches is dropped with what it would have raised; one that the
  // rows reach first still raises.
  EXPECT_EQ(Where("1 = 1 or s regexp '(a'"), (RowList{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(WhereRaises("s regexp '(a' or 1 = 1"), "$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_EQ(WhereRaises("1 = 1 and s regexp '(a'"), "$lang_messages.ERROR_COMPILING_REGEXP");
  // What compiling refuses is refused before any folding.
  EXPECT_EQ(WhereRaises("99999999999999999999 = 1 and n = 5"), "$lang_messages.ERROR_SSQL_NUMBER_OUT_OF_RANGE");
}

TEST_F(SSQLConditionTest, ErrorsOfBindingAndEvaluation) {
  EXPECT_EQ(WhereRaises("nosuch = 1"), "Can't find tableAlias=facts, fieldName=nosuch in table facts");
  EXPECT_EQ(WhereRaises("y.n = 1"), "Can't find tableAlias=y, fieldName=n in table facts");
  EXPECT_EQ(WhereRaises("n"), "Internal: Unsupported SSQL where phrase type 'identifier' in SSQLCondition::RowMatches()");
  EXPECT_EQ(WhereRaises("'x'"), "Internal: Unsupported SSQL where phrase type 'constant' in SSQLCondition::RowMatches()");
  EXPECT_EQ(WhereRaises("n = n = 1"), "$lang_messages.ERROR_SSQL_CONDITION_AS_VALUE");
  EXPECT_STREQ(GetErrorParameter(ts, 1).text, "(n = 1)");
  EXPECT_EQ(WhereRaises("n = not s"), "$lang_messages.ERROR_SSQL_CONDITION_AS_VALUE");
  EXPECT_EQ(WhereRaises("n = (s is null)"), "$lang_messages.ERROR_SSQL_CONDITION_AS_VALUE");

  EXPECT_EQ(WhereRaises("s regexp '(a'"), "$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_STREQ(GetErrorParameter(ts, 1).text, "(a");
  // The parameter is shown, never expanded.
  EXPECT_EQ(WhereRaises("s regexp '[$x'"), "$lang_messages.ERROR_COMPILING_REGEXP");
  EXPECT_STREQ(GetErrorParameter(ts, 1).text, "[\\$x");
}

TEST_F(SSQLConditionTest, AMatchThatGrowsTooComplexIsStoppedWithAnError) {
  LocalFileTable* t = Create("texts", Header({{"s", "varchar"}}));
  t->SetStringCell(ts, 0, 0, "short");
  t->SetStringCell(ts, 1, 0, (std::string(2000, 'a') + "!").c_str());
  release_table(ts, t);
  // The row whose match would be too complex is not matched when AND has decided.
  EXPECT_EQ(Rows("select * from texts where s = 'short' and s regexp '(a|aa)*c'"), (RowList{}));
  EXPECT_EQ(RaisedMessage(ts, [&] { Rows("select * from texts where s regexp '(a|aa)*c'"); }),
            "$lang_messages.ERROR_REGEXP_TOO_COMPLEX");
  EXPECT_STREQ(GetErrorParameter(ts, 1).text, "(a|aa)*c");
}

TEST_F(SSQLConditionTest, TheDeepestConditionsAreParsedWrittenAndDecidedOnASmallStack) {
  const int deepest = kSSQLMaxConditionDepth;
  struct Form {
    std::string where;
    RowList rows;
  };
  const Form forms[] = {
      {Repeated("not ", deepest - 2) + "n = 5", {1}},  // an even number of NOTs
      {Repeated("n != 0 or ", deepest - 2) + "n = 0", {0, 1, 2, 3, 4, 5}},
      {Repeated("n != 7 and ", deepest - 2) + "n = 0", {0}},
      {Repeated("(", deepest - 1) + "n = 0" + Repeated(")", deepest - 1), {0}},
      {Repeated("(n > 0 and ", deepest / 2 - 1) + "true" + Repeated(")", deepest / 2 - 1), {1, 4, 5}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.where.substr(0, 40));
    std::string canonical;
    RowList rows, rowsOfCanonical;
    std::string error;
    RunOnStackOf(kSmallThreadStack, [&] {
      error = RaisedText(ts, [&] {
        rows = Where(form.where);
        canonical = ParseSSQL(ts, "select * from facts where " + form.where)->CanonicalText(ts).text;
        rowsOfCanonical = Rows(canonical);
      }, "");
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(rows, form.rows);
    EXPECT_EQ(rowsOfCanonical, form.rows);
  }
  const std::string tooDeep = "$lang_messages.ERROR_SSQL_NESTED_TOO_DEEPLY";
  for (const std::string& where : {Repeated("not ", deepest) + "n = 5", Repeated("n = 0 or ", 100000) + "n = 0",
                                   Repeated("(", 100000), Repeated("n = ", 100000) + "1"}) {
    std::string raised;
    RunOnStackOf(kSmallThreadStack, [&] { raised = WhereRaises(where); });
    EXPECT_EQ(raised, tooDeep);
  }
}

TEST_F(SSQLConditionTest, NodeTypeNamesAndTextForms) {
  const char* names[] = {"identifier", "constant", ">=",      "<=",  ">",   "<",  "=",
                         "!=",         "REGEXP",   "IS NULL", "NOT", "AND", "OR", "TRUE"};
  for (int32_t type = 0; type <= SSQL_CONDITION_TRUE; type++)
    EXPECT_STREQ(SSQLCondition::TypeAsString(ts, type), names[type]);
  EXPECT_EQ(RaisedText(ts, [&] { SSQLCondition::TypeAsString(ts, 14); }),
            "Internal: Unknown SSQLConditionType 14 in SSQLCondition::TypeAsString()");
  SSQLCondition bad;
  bad.type = -1;
  EXPECT_EQ(RaisedText(ts, [&] { bad.Dump(ts); }),
            "Internal: Unknown SSQLConditionType -1 in SSQLCondition::TypeAsString()");

  auto q = ParseSSQL(ts, "select * from t where (a >= 1 or b <= -2) and not c = 'X y' and d != \"Q r\" "
                         "and e regexp '^A''B$' and f is null and g > 3.25 and h < .5 and true");
  EXPECT_STREQ(q->whereCondition->Dump(ts).text,
               "(((a >= 1) OR (b <= -2)) AND ( NOT ((c = 'X y')) AND ((d != \"q r\") AND ((e REGEXP '^A''B$') AND "
               "(f IS NULL AND ((g > 3.25) AND ((h < .5) AND true)))))))");
}

}  // namespace
