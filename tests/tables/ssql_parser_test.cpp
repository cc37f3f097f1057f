// The SSQL statement parser: every statement form and clause with the query it parses
// into (shown as its canonical text), the canonical text reading back as the same
// query, and every parse error with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/make_directory.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "ssql_test_support.h"
#include "tables/table.h"
#include "test_support.h"

namespace {

// gtest builds a new fixture object for each TEST_F, so a test starts with its own TestContext and
// thread; an error or debug flag that one test leaves on ts does not reach the next. The helpers
// below differ in what they return: the canonical text, the raised text, or a message key with its
// parameter.
struct SSQLParserTest : ::testing::Test {
  TestContext c;
  // Copied from c, so it must stay declared after c: members are initialized in declaration order.
  ThreadStruct* ts = c.ts;

  // Returns the text form of the parsed query. A statement that fails to parse throws out of this
  // helper, so it suits only statements that are expected to parse.
  std::string Canonical(const std::string& text) {
    auto q = ParseSSQL(ts, text);
    return q->CanonicalText(ts).text;
  }
  // Gives the complete text of the error, or "<nothing raised>" when the statement parses, so that
  // an accepted statement shows up as a plain mismatch instead of an empty string.
  std::string Raised(const std::string& text) {
    return RaisedText(ts, [&] { ParseSSQL(ts, text); });
  }
  // The key of a raised registered message and its first parameter.
  std::string RaisedKey(const std::string& text) {
    // The parse has to run first: the parameter read on the next line is the one this error left
    // on ts. An empty parameter still gets the separating space, which is why some expected
    // strings end in a blank, as in "$lang_messages.ERROR_SSQL_EXPECTED_VALUE ".
    std::string key = RaisedMessage(ts, [&] { ParseSSQL(ts, text); });
    return key + " " + GetErrorParameter(ts, 1).text;
  }
};

// One statement with its exact canonical text, blanks included. A table without an alias still
// prints the blank before it, giving "FROM t " at the end and "FROM t  WHERE" with two blanks
// before a clause. Defaults are written out, so "limit 10" becomes "LIMIT 0, 10" (start, then
// count), and a SELECT condition that is just true is left out, while DELETE prints it.
struct CanonicalCase {
  const char* statement;
  const char* canonical;
};

// Every statement form and clause; the canonical text shows the parsed query.
const CanonicalCase kStatements[] = {
    // SELECT: the select list
    {"select * from t", "SELECT * FROM t "},
    {"SELECT a FROM t", "SELECT a FROM t "},
    {"select count(*) from t", "SELECT COUNT(*) FROM t "},
    {"select sum(*) from t", "SELECT SUM(*) FROM t "},
    {"select count(distinct x) from t", "SELECT SET(x) FROM t "},
    {"select max(a), min(b), avg(c), set(d), count(e), sum(f) from t",
     "SELECT MAX(a), MIN(b), AVG(c), SET(d), COUNT(e), SUM(f) FROM t "},
    {"select a b from t", "SELECT a AS b FROM t "},
    {"select a as b, sum (c) as d from t", "SELECT a AS b, SUM(c) AS d FROM t "},
    {"select t.a, x.b from t x", "SELECT t.a, x.b FROM t x"},
    {"select \"My Col\" from t", "SELECT \"my col\" FROM t "},
    {"select 'Big' from t", "SELECT 'Big' FROM t "},
    {"select t.* from t", "SELECT t.* FROM t "},
    {"select \"*\" x from t", "SELECT * AS x FROM t "},
    // FROM and JOIN
    {"select a from t x where a = 1", "SELECT a FROM t x WHERE (a = 1)"},
    {"select a from t join u on t.id = u.id", "SELECT a FROM t  inner join u  on t.id = u.id"},
    {"select a from t inner join u y on t.id = y.id", "SELECT a FROM t  inner join u y on t.id = y.id"},
    {"select a from t left join u on t.a = u.b", "SELECT a FROM t  left join u  on t.a = u.b"},
    {"select a from t x right join u y on x.a = y.b", "SELECT a FROM t x right join u y on x.a = y.b"},
    {"select a from t x join u y on x.a = y.b and y.c > 1 or y.d = 2",
     "SELECT a FROM t x inner join u y on x.a = y.b and ((y.c > 1) OR (y.d = 2))"},
    {"select a from t x join u y on x.a = 'K 1' and not y.c is null",
     "SELECT a FROM t x inner join u y on x.a = 'K 1' and  NOT (y.c IS NULL)"},
    {"select a from t x join u y on x.a = y.a join v z on y.b = z.b",
     "SELECT a FROM t x inner join u y on x.a = y.a inner join v z on y.b = z.b"},
    {"select a from t x where a = 1 join u y on x.a = y.a",
     "SELECT a FROM t x inner join u y on x.a = y.a WHERE (a = 1)"},
    // WHERE
    {"select a from t where name = 'ABC'", "SELECT a FROM t  WHERE (name = 'ABC')"},
    {"select a from t where name = 'it''s'", "SELECT a FROM t  WHERE (name = 'it''s')"},
    {"select a from t where x = -5", "SELECT a FROM t  WHERE (x = -5)"},
    {"select a from t where f > 3.7 and f < -.5", "SELECT a FROM t  WHERE ((f > 3.7) AND (f < -.5))"},
    {"select a from t where d >= '2024-01-31 12:00:00'", "SELECT a FROM t  WHERE (d >= '2024-01-31 12:00:00')"},
    {"select a from t where a >= 1 and b <= 2 and c < 3 and d > 4 and e != 5",
     "SELECT a FROM t  WHERE ((a >= 1) AND ((b <= 2) AND ((c < 3) AND ((d > 4) AND (e != 5)))))"},
    {"select a from t where a or b and c", "SELECT a FROM t  WHERE (a OR (b AND c))"},
    {"select a from t where a and b or c", "SELECT a FROM t  WHERE (a AND (b OR c))"},
    {"select a from t where (a or b) and c", "SELECT a FROM t  WHERE ((a OR b) AND c)"},
    {"select a from t where not a = 1 and b = 2", "SELECT a FROM t  WHERE ( NOT ((a = 1)) AND (b = 2))"},
    {"select a from t where ! (a = 1)", "SELECT a FROM t  WHERE  NOT ((a = 1))"},
    {"select a from t where x is null", "SELECT a FROM t  WHERE x IS NULL"},
    {"select a from t where not x is null", "SELECT a FROM t  WHERE  NOT (x IS NULL)"},
    {"select a from t where x regexp 'A.C' or x REGEXP '^\\d+$'",
     "SELECT a FROM t  WHERE ((x REGEXP 'A.C') OR (x REGEXP '^\\d+$'))"},
    {"select a from t where a = b = c", "SELECT a FROM t  WHERE (a = (b = c))"},
    {"select a from t where a = not b", "SELECT a FROM t  WHERE (a =  NOT (b))"},
    {"select a from t where true", "SELECT a FROM t "},
    {"select a from t where \"abc\" = 'abc' and \"12\" = '12'", "SELECT a FROM t  WHERE ((abc = 'abc') AND (12 = 12))"},
    {"select a from t where \"it's\" = 'x' and \"a b\" = ''", "SELECT a FROM t  WHERE ((\"it's\" = 'x') AND (\"a b\" = ''))"},
    {"select a from t where x = 'true' and y = true", "SELECT a FROM t  WHERE ((x = 'true') AND (y = true))"},
    {"select a from t where x = '1e5' and y = '007'", "SELECT a FROM t  WHERE ((x = '1e5') AND (y = 007))"},
    // GROUP BY, ORDER BY, LIMIT
    {"select a, sum(b) as s from t x where a > 1 group by a order by s desc limit 5",
     "SELECT a, SUM(b) AS s FROM t x WHERE (a > 1) GROUP BY a ORDER BY s DESC LIMIT 0, 5"},
    {"select a from t group by a, b order by a", "SELECT a FROM t  GROUP BY a, b ORDER BY a"},
    {"select a from t group by a,b", "SELECT a FROM t  GROUP BY a,b"},
    {"select a from t group by order by a", "SELECT a FROM t  GROUP BY  ORDER BY a"},
    {"select a from t order by a desc, b itemnum, t.c", "SELECT a FROM t  ORDER BY a DESC, b ITEMNUM, t.c"},
    {"select a from t order by a desc limit 10", "SELECT a FROM t  ORDER BY a DESC LIMIT 0, 10"},
    {"select a from t limit 10", "SELECT a FROM t  LIMIT 0, 10"},
    {"select a from t limit 5, 10", "SELECT a FROM t  LIMIT 5, 10"},
    {"select a from t limit 5 ,10", "SELECT a FROM t  LIMIT 5, 10"},
    {"select a from t limit 0", "SELECT a FROM t  LIMIT 0, 0"},
    // CREATE TABLE
    {"create table t (a int, b varchar(20) auto_increment, c double precision)",
     "CREATE TABLE t (a int, b varchar auto_increment, c float) "},
    {"create temporary table t (d datetime, s set, a int8, b int16, c int32, e int64, f float)",
     "CREATE TEMPORARY TABLE t (d int64, s set, a int8, b int16, c int32, e int64, f float) "},
    {"create table t ('Big Name' int)", "CREATE TABLE t ('Big Name' int) "},
    {"create table t ", "CREATE TABLE t "},
    {"create table t select a from u", "CREATE TABLE t SELECT a FROM u "},
    {"create table t (a int) select a from u where a > 0", "CREATE TABLE t (a int) SELECT a FROM u  WHERE (a > 0)"},
    // The other statements
    {"insert into t select a, b from u", "INSERT INTO t SELECT a, b FROM u "},
    {"insert into t select a from u limit 3", "INSERT INTO t SELECT a FROM u  LIMIT 0, 3"},
    {"USE MyDatabase", "use mydatabase"},
    {"create index i on t (a)", "CREATE INDEX i ON t (a)"},
    {"create unique index i on t (a, b)", "CREATE UNIQUE INDEX i ON t (a)"},
    {"drop index i on t", "DROP INDEX i ON t"},
    {"drop table t", "DROP TABLE t"},
    {"drop table \"old table\"", "DROP TABLE \"old table\""},
    {"delete from t where x = 1", "DELETE FROM t  WHERE (x = 1)"},
    {"delete from t where true", "DELETE FROM t  WHERE true"},
    {"delete from t x left join u y on x.a = y.a where y.a is null",
     "DELETE FROM t x left join u y on x.a = y.a WHERE y.a IS NULL"},
    {"show tables like '%A%'", "SHOW TABLES LIKE '%A%'"},
    {"show tables like \"it's\"", "SHOW TABLES LIKE \"it's\""},
    {"alter table t add x int", "ALTER TABLE t ADD x int"},
    {"alter table t add column x", "ALTER TABLE t ADD column x"},
    {"alter table t drop column x", "ALTER TABLE t DROP COLUMN x"},
};

// Parses a statement, checks its canonical text, then parses that text again. The second query
// must have the same description and print the same text, so the canonical form is a fixed point:
// "limit 10" prints as "LIMIT 0, 10", which in turn prints as itself. A new statement form needs
// just a row in kStatements.
TEST_F(SSQLParserTest, EveryStatementFormParsesToItsCanonicalTextWhichReadsBackAsTheSameQuery) {
  // This c hides the fixture's TestContext of the same name inside the loop; ts still points to
  // that context's thread.
  for (const CanonicalCase& c : kStatements) {
    SCOPED_TRACE(c.statement);
    // Declared outside the try block because the second parse below needs both values.
    std::string canonical;
    std::string first;
    try {
      auto q = ParseSSQL(ts, c.statement);
      canonical = q->CanonicalText(ts).text;
      first = DescribeQuery(ts, *q);
    } catch (const sstring& e) {
      // The raised error stays recorded on ts after the exception is caught; clearing it lets the
      // following rows start without it.
      ts->ClearError();
      ADD_FAILURE() << "raised: " << e.text;
      // Without a canonical text there is nothing to read back, so the second half is skipped and
      // the loop goes on with the next row.
      continue;
    }
    // EXPECT instead of ASSERT, so a mismatch neither ends the loop nor skips the round trip,
    // which uses the text the parser really produced and not the one in the table.
    EXPECT_EQ(canonical, c.canonical);
    try {
      auto again = ParseSSQL(ts, canonical);
      // Compares the parsed content and not just the text, because two different queries could
      // print alike and would pass the text check on the next line.
      EXPECT_EQ(DescribeQuery(ts, *again), first);
      EXPECT_EQ(again->CanonicalText(ts).text, canonical);
    } catch (const sstring& e) {
      ts->ClearError();
      ADD_FAILURE() << "the canonical text raised: " << e.text;
    }
  }
}

TEST_F(SSQLParserTest, ParsedFieldsOfTheSelectForms) {
  // Upper and lower case are mixed on purpose: unquoted and double-quoted names are expected in
  // lower case below, aliases and the FROM table included, while queryText keeps the statement
  // exactly as written.
  auto q = ParseSSQL(ts, "SELECT t.A, Count(Distinct x), \"My Col\" c, sum(y) AS Total FROM T X");
  EXPECT_EQ(q->queryType, SSQL_SELECT);
  EXPECT_STREQ(q->queryText.text, "SELECT t.A, Count(Distinct x), \"My Col\" c, sum(y) AS Total FROM T X");
  // ASSERT, because the checks below index into the vector and would read past its end if a column
  // were missing.
  ASSERT_EQ(q->selectColumns.size(), 4u);
  EXPECT_STREQ(q->selectColumns[0].tableName.text, "t");
  EXPECT_STREQ(q->selectColumns[0].fieldName.text, "a");
  // COUNT(DISTINCT x) has no aggregation of its own: it is stored as SET, which is why its
  // canonical text reads SET(x).
  EXPECT_EQ(q->selectColumns[1].aggregation, SSQL_AGGREGATION_SET);
  EXPECT_STREQ(q->selectColumns[1].fieldName.text, "x");
  // An unqualified name in the select list gets no table name, although the FROM table is t.
  // ParseFieldDescription fills in the table when it is called after the FROM clause is known, as
  // ScanningOperations shows.
  EXPECT_STREQ(q->selectColumns[1].tableName.text, "");
  // Double quotes mark a name that may hold blanks, not a constant, so it is lowered to "my col"
  // like an unquoted name. The word after it is the alias, with or without AS.
  EXPECT_STREQ(q->selectColumns[2].fieldName.text, "my col");
  EXPECT_STREQ(q->selectColumns[2].alias.text, "c");
  EXPECT_EQ(q->selectColumns[3].aggregation, SSQL_AGGREGATION_SUM);
  EXPECT_STREQ(q->selectColumns[3].alias.text, "total");
  EXPECT_TRUE(q->hasAggregation);
  EXPECT_STREQ(q->fromTableName.text, "t");
  EXPECT_STREQ(q->fromTableAlias.text, "x");
  // A SELECT without WHERE still gets a condition node, of type TRUE, so the pointer is not null
  // here. A plain CREATE TABLE differs: its whereCondition is null.
  ASSERT_NE(q->whereCondition, nullptr);
  EXPECT_EQ(q->whereCondition->type, SSQL_CONDITION_TRUE);
  // Without a LIMIT clause the row range runs from 0 to INT64_MAX, so the range holds usable
  // values even when hasLimit is false.
  EXPECT_FALSE(q->hasLimit);
  EXPECT_EQ(q->limitStart, 0);
  EXPECT_EQ(q->limitEnd, INT64_MAX);

  // COUNT(*) has a flag of its own and leaves selectColumns empty; it does not count as a select
  // star. SUM(*) below is recorded the other way, as a select star together with hasAggregation,
  // so neither flag alone tells whether a star query aggregates.
  auto count = ParseSSQL(ts, "select count(*) from t");
  EXPECT_TRUE(count->isCountStar);
  EXPECT_TRUE(count->hasAggregation);
  EXPECT_FALSE(count->isSelectStar);
  EXPECT_TRUE(count->selectColumns.empty());
  auto sum = ParseSSQL(ts, "select sum(*) from t");
  EXPECT_TRUE(sum->isSelectStar);
  EXPECT_TRUE(sum->hasAggregation);
  auto star = ParseSSQL(ts, "select * from t");
  EXPECT_TRUE(star->isSelectStar);
  EXPECT_FALSE(star->hasAggregation);
}

TEST_F(SSQLParserTest, JoinsAliasesAndTheirConditions) {
  // A join keyword is never the alias of the FROM table.
  auto q = ParseSSQL(ts, "select a from t left join u on t.a = u.b right join v w on u.c = 'X' and w.d > 1");
  EXPECT_STREQ(q->fromTableAlias.text, "");
  // ASSERT, because the lines below dereference both joins.
  ASSERT_EQ(q->joins.size(), 2u);
  EXPECT_EQ(q->joins[0]->joinType, SSQL_LEFT_JOIN);
  EXPECT_STREQ(q->joins[0]->tableName.text, "u");
  EXPECT_STREQ(q->joins[0]->tableAlias.text, "");
  // The sides of the ON equality are kept as whole strings, "t.a" and not a table and a field,
  // unlike the select columns, which are split at the dot.
  EXPECT_STREQ(q->joins[0]->leftField.text, "t.a");
  EXPECT_STREQ(q->joins[0]->rightField.text, "u.b");
  // Null, not a TRUE node, when the ON clause is a single equality, so code that uses
  // extraCondition has to test for it.
  EXPECT_EQ(q->joins[0]->extraCondition, nullptr);
  EXPECT_EQ(q->joins[1]->joinType, SSQL_RIGHT_JOIN);
  EXPECT_STREQ(q->joins[1]->tableAlias.text, "w");
  // The right side of an ON equality may be a constant. It is stored without its quotes and keeps
  // its case, so 'X' becomes X where an unquoted name would be lowered.
  EXPECT_STREQ(q->joins[1]->rightField.text, "X");
  // An ON clause is split at its first AND: u.c = 'X' supplies leftField and rightField, and the
  // rest, w.d > 1, becomes the condition tree. This is why the error table refuses ON clauses that
  // do not begin with an equality.
  EXPECT_EQ(TreeShape(ts, q->joins[1]->extraCondition), ">(id:w.d,const:1)");
}

TEST_F(SSQLParserTest, LimitsGroupsAndOrderEntries) {
  struct Limit {
    const char* clause;
    // First and last row of the range, counted from 0 with the last one included, so an empty
    // range has an end below its start.
    int64_t start, end;
  };
  // The end is start + count - 1: "limit 5, 10" gives 5 + 10 - 1 = 14, and "limit 0" gives -1, a
  // range without rows. A count too large for 32 bits is held at 2147483647, so 99999999999 ends
  // at 2147483646. A leading plus sign is accepted.
  for (const Limit& l : std::vector<Limit>{{"limit 10", 0, 9},
                                           {"limit 5, 10", 5, 14},
                                           {"limit 0", 0, -1},
                                           {"limit 0, 1", 0, 0},
                                           {"limit +7", 0, 6},
                                           {"limit 99999999999", 0, 2147483646}}) {
    SCOPED_TRACE(l.clause);
    // The clause is appended to a fixed statement, so a failure in this loop comes from the LIMIT
    // text; the trace above names which one.
    auto q = ParseSSQL(ts, std::string("select a from t ") + l.clause);
    EXPECT_TRUE(q->hasLimit);
    EXPECT_EQ(q->limitStart, l.start);
    EXPECT_EQ(q->limitEnd, l.end);
  }
  auto g = ParseSSQL(ts, "select a from t group by a, b c,d order by a desc, b itemnum");
  EXPECT_TRUE(g->hasGroupBy);
  ASSERT_EQ(g->groupByFields.size(), 3u);
  EXPECT_STREQ(g->groupByFields[1].text, "b");
  EXPECT_STREQ(g->groupByFields[2].text, "c d");
  // Each ORDER BY entry carries its own flags: desc on a sets descending for that entry alone, and
  // itemnum on b is a separate flag, not a kind of direction.
  ASSERT_EQ(g->orderByColumns.size(), 2u);
  EXPECT_TRUE(g->orderByColumns[0].descending);
  EXPECT_FALSE(g->orderByColumns[0].byItemnum);
  EXPECT_TRUE(g->orderByColumns[1].byItemnum);
  // An ORDER BY name without a table prefix keeps an empty table name instead of taking the FROM
  // table.
  EXPECT_STREQ(g->orderByColumns[1].tableName.text, "");
}

TEST_F(SSQLParserTest, FieldsOfTheOtherStatements) {
  // Shows how column definitions are reduced: a name in single quotes loses them, the length in
  // varchar(255) is dropped, and datetime is stored as int64. The canonical text therefore prints
  // the stored type and not the one that was written.
  auto create = ParseSSQL(ts, "create temporary table t (A int, 'b' varchar(255) auto_increment, c datetime)");
  EXPECT_EQ(create->queryType, SSQL_CREATE_TABLE);
  EXPECT_TRUE(create->isTemporaryTable);
  ASSERT_EQ(create->createColumns.size(), 3u);
  EXPECT_STREQ(create->createColumns[0].name.text, "a");
  EXPECT_STREQ(create->createColumns[1].name.text, "b");
  EXPECT_STREQ(create->createColumns[1].type.text, "varchar");
  EXPECT_TRUE(create->createColumns[1].autoIncrement);
  EXPECT_STREQ(create->createColumns[2].type.text, "int64");
  // A CREATE TABLE without a SELECT has no condition at all. Code shared by the statement types
  // must allow for null here, while a SELECT without WHERE has a TRUE node.
  EXPECT_EQ(create->whereCondition, nullptr);

  auto index = ParseSSQL(ts, "create unique index i on t (a, b)");
  EXPECT_EQ(index->queryType, SSQL_CREATE_INDEX);
  EXPECT_EQ(index->isUniqueIndex, 1);
  EXPECT_STREQ(index->indexName.text, "i");
  EXPECT_STREQ(index->indexTableName.text, "t");
  EXPECT_STREQ(index->indexFieldName.text, "a");

  // ADD and DROP give different query types, so what follows ALTER TABLE t decides which fields of
  // the query are filled.
  auto alter = ParseSSQL(ts, "alter table t add column x");
  EXPECT_EQ(alter->queryType, SSQL_ALTER_TABLE_ADD);
  EXPECT_STREQ(alter->alterFieldName.text, "column");
  EXPECT_STREQ(alter->alterFieldType.text, "x");
  auto drop = ParseSSQL(ts, "alter table t drop column x");
  EXPECT_EQ(drop->queryType, SSQL_ALTER_TABLE_DROP_COLUMN);

  auto show = ParseSSQL(ts, "show tables like '%A%'");
  // The pattern is stored without its quotes and keeps its case, %A% and not %a%.
  EXPECT_STREQ(show->showTablesPattern.text, "%A%");
  auto use = ParseSSQL(ts, "use Anything At All");
  EXPECT_EQ(use->queryType, SSQL_USE);
  // USE takes the rest of the statement as it is, blanks included, and useArgument holds the whole
  // lowered statement with the word "use" itself, not just the database name.
  EXPECT_STREQ(use->useArgument.text, "use anything at all");
  // INSERT ... SELECT fills two sets of fields in one query: the target goes to insertTableName,
  // and the SELECT part uses the same fromTableName that a plain SELECT would.
  auto insert = ParseSSQL(ts, "insert into w select a from t");
  EXPECT_EQ(insert->queryType, SSQL_INSERT_SELECT);
  EXPECT_STREQ(insert->insertTableName.text, "w");
  EXPECT_STREQ(insert->fromTableName.text, "t");
  auto createSelect = ParseSSQL(ts, "create table w select a from t");
  // CREATE TABLE followed by a SELECT has its own query type, so a test for SSQL_CREATE_TABLE
  // alone does not catch it.
  EXPECT_EQ(createSelect->queryType, SSQL_CREATE_TABLE_SELECT);
  auto deleteFrom = ParseSSQL(ts, "delete from t where x = 1");
  EXPECT_EQ(deleteFrom->queryType, SSQL_DELETE_FROM);
  EXPECT_EQ(TreeShape(ts, deleteFrom->whereCondition), "=(id:x,const:1)");
}

// AND and OR have the same precedence and group to the right, unlike in standard SQL: "a and b or
// c" means a AND (b OR c). Parentheses are needed for the other grouping, as the first two shapes
// show. NOT takes the comparison that follows it and stops before AND, and a chain of = groups to
// the right as well.
TEST_F(SSQLParserTest, ConditionTreesFollowTheGrammar) {
  struct Shape {
    const char* where;
    // The tree in prefix form: an operator with its operands in parentheses, id: before a name and
    // const: before a value. "a = 1" reads =(id:a,const:1).
    const char* tree;
  };
  // Quotes do not settle alone whether a leaf is a name or a constant: \"abc\" in double quotes is
  // a name, but \"12\" is a constant because it reads as a number. A quote is written twice inside
  // its own kind of quotes, so 'it''s' holds it's and \"a\"\"b\" holds a\"b.
  const Shape shapes[] = {
      {"a or b and c", "OR(id:a,AND(id:b,id:c))"},
      {"(a or b) and c", "AND(OR(id:a,id:b),id:c)"},
      {"not a = 1 and b = 2", "AND(NOT(=(id:a,const:1)),=(id:b,const:2))"},
      {"! (a = 1)", "NOT(=(id:a,const:1))"},
      {"x is null", "IS NULL(id:x)"},
      {"a = b = c", "=(id:a,=(id:b,id:c))"},
      {"x regexp 'A.C'", "REGEXP(id:x,const:A.C)"},
      {"name = 'ABC'", "=(id:name,const:ABC)"},
      {"\"abc\" = 'abc'", "=(id:abc,const:abc)"},
      {"\"12\" = '12'", "=(const:12,const:12)"},
      {"x = -5 and y > -2.5", "AND(=(id:x,const:-5),>(id:y,const:-2.5))"},
      {"x = 'it''s' or y = \"a\"\"b\"", "OR(=(id:x,const:it's),=(id:y,id:a\"b))"},
      {"true", "TRUE"},
      {"x", "id:x"},
      {"_x >= 1", ">=(id:_x,const:1)"},
      {"n != 0", "!=(id:n,const:0)"},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.where);
    auto q = ParseSSQL(ts, std::string("select a from t where ") + s.where);
    EXPECT_EQ(TreeShape(ts, q->whereCondition), s.tree);
  }
}

// A statement that must be refused and the expected error. With Raised the message is the whole
// error text; with RaisedKey it is the message key, a blank and the first parameter. Many messages
// quote the text the parser had not yet consumed, which shows where it stopped: "where (a) = 1"
// stops after the closing parenthesis and reports '= 1'.
struct ErrorCase {
  const char* statement;
  const char* message;
};

// Errors whose message is a literal text.
const ErrorCase kLiteralErrors[] = {
    {"show tables", "Unknown SSQL query type: show tables"},
    {" select a from t", "Unknown SSQL query type:  select a from t"},
    {"select\ta from t", "Unknown SSQL query type: select\ta from t"},
    {"SHOW Databases", "Unknown SSQL query type: show databases"},
    {"select a, count(*) from t", "SSQL does not support * within aggregation operators (e.g., MIN(*))"},
    {"select min(*) x from t", "SSQL does not support * within aggregation operators (e.g., MIN(*))"},
    {"select sum(distinct x) from t", "SSQL: DISTINCT is supported only with COUNT()"},
    {"select sum(x) total from t", "Unexpected text at end of SSQL field description: ' total'"},
    {"select foo(x) from t", "Unexpected text at end of SSQL field description: 'x)'"},
    {"select count(x from t", "Error parsing SSQL query; expected ')'; found ''"},
    {"select a from t x join u on a > b",
     "SSQL: The only supported syntaxes for JOIN ... ON clauses are 'x = y' or 'x = y and E' where E is conditional "
     "expression"},
    {"select a from t x join u on a > 1 and x = y",
     "SSQL: The only supported syntaxes for JOIN ... ON clauses are 'x = y' or 'x = y and E' where E is conditional "
     "expression"},
    {"select a from t x join u on a = b = c",
     "SSQL: The only supported syntaxes for JOIN ... ON clauses are 'x = y' or 'x = y and E' where E is conditional "
     "expression"},
    {"select a from t x join u y where a = 1", "Error parsing SSQL query; expected 'on'; found 'where'"},
    {"select a from t order by a asc", "Unexpected text at end of SSQL query: 'asc'"},
    {"select a from t limit -1", "Invalid LIMIT; start of range must be > 0"},
    {"select a from t x y", "Unexpected text at end of SSQL query: 'y'"},
    {"select a from t where a = 1 b", "Unexpected text at end of SSQL query: 'b'"},
    {"select a from t where (a) = 1", "Unexpected text at end of SSQL query: '= 1'"},
    {"select a from t where x - 5", "Unexpected text at end of SSQL query: '- 5'"},
    {"select a from t where x is not null", "Error parsing SSQL query; expected 'null'; found 'not'"},
    {"select a from t where (a = 1", "Error parsing SSQL query; expected ')'; found ''"},
    {"select a", "Expected 'from' at 'a'"},
    {"select a from t; drop table t", "Unexpected text at end of SSQL query: 'table t'"},
    {"delete from t", "Error parsing SSQL query; expected 'where'; found ''"},
    {"delete from t where x = 1 garbage", "Unexpected text at end of SSQL query: ' garbage'"},
    {"drop index i on t ", "Unexpected text at end of SSQL query: ' '"},
    {"drop table t extra", "Unexpected text at end of SSQL query: ' extra'"},
    {"drop table a/b", "Unexpected text at end of SSQL query: '/b'"},
    {"show tables like 'x' y", "Unexpected text at end of SSQL query: ' y'"},
    {"show tables foo", "Error parsing SSQL query; expected 'like'; found 'foo'"},
    {"create table t (a int, b int", "Invalid SSQL query; expected end of query; found 'b int'"},
    {"create table t", "Expected space after table name at 't'"},
    {"create table t(a int)", "Invalid SSQL query; expected end of query; found 'int)'"},
    {"create table t (a int , b int)", "Unsupported field type in CREATE TABLE field list: 'int '"},
    {"create table t (a text)", "Unsupported field type in CREATE TABLE field list: 'text'"},
    {"create table t (a)", "Invalid 'name type' specification in CREATE fields list: 'a'"},
    {"create table t (a int) garbage", "Invalid SSQL query; expected end of query; found 'garbage'"},
    {"create table t (a int) select a from u x y", "Unexpected text at end of SSQL query: 'y'"},
    {"insert into t", "Invalid INSERT/SELECT syntax in SSQL query; space expected after INSERT INTO"},
    {"insert into t delete from u", "Expected 'select ' at 'delete from u'"},
    {"create index i on t a", "Error parsing SSQL query; expected '('; found 'a'"},
    {"create index i t (a)", "Error parsing SSQL query; expected 'on'; found 't'"},
    {"alter table t rename x", "Expected ADD or DROP in ALTER TABLE query, found 'rename'"},
    {"alter table t drop x", "Error parsing SSQL query; expected 'column'; found 'x'"},
    {"select a from t where 5% = 1", "Unexpected text at end of SSQL query: '% = 1'"},
    {"select a from t where x = 1 ${=evil()=}", "Unexpected text at end of SSQL query: '${=evil()=}'"},
};

TEST_F(SSQLParserTest, ParseErrorsCarryTheirMessages) {
  for (const ErrorCase& e : kLiteralErrors) {
    SCOPED_TRACE(e.statement);
    // The whole text is compared, blanks included. A leading blank before select, or a tab after
    // it, already makes the statement an unknown query type, and "drop index i on t " is refused
    // for its last blank.
    EXPECT_EQ(Raised(e.statement), e.message);
  }
}

TEST_F(SSQLParserTest, BadValuesQuotesAndLimitsRaiseRegisteredMessages) {
  // The parameter is the rest of the statement from the point of failure: an unclosed quote is
  // reported from its opening quote on, and "limit 10abc" reports 10abc whole, not just the
  // letters after the number. Where the statement simply ends, the parameter is empty and the
  // expected string ends in a blank.
  const ErrorCase cases[] = {
      {"select a from t where x = 'abc", "$lang_messages.ERROR_SSQL_UNTERMINATED_QUOTE 'abc"},
      {"select \"a from t", "$lang_messages.ERROR_SSQL_UNTERMINATED_QUOTE \"a from t"},
      {"select a from t where x = ", "$lang_messages.ERROR_SSQL_EXPECTED_VALUE "},
      {"select a from t where ", "$lang_messages.ERROR_SSQL_EXPECTED_VALUE "},
      {"delete from t where x = -", "$lang_messages.ERROR_SSQL_EXPECTED_VALUE -"},
      {"delete from t where x = ) or y = 1", "$lang_messages.ERROR_SSQL_EXPECTED_VALUE ) or y = 1"},
      {"select a from t where x > ,", "$lang_messages.ERROR_SSQL_EXPECTED_VALUE ,"},
      {"select a from t limit abc", "$lang_messages.ERROR_SSQL_INVALID_LIMIT abc"},
      {"select a from t limit 10abc", "$lang_messages.ERROR_SSQL_INVALID_LIMIT 10abc"},
      {"select a from t limit 5, x", "$lang_messages.ERROR_SSQL_INVALID_LIMIT x"},
      {"select a from t limit 5,", "$lang_messages.ERROR_SSQL_INVALID_LIMIT "},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.statement);
    EXPECT_EQ(RaisedKey(e.statement), e.message);
  }
}

TEST_F(SSQLParserTest, NamesThatCouldLeaveTheTablesFolderAreRefused) {
  // Refused are an empty name, "." and "..", and names with a slash or backslash, with separate
  // message keys for tables, indexes and columns. The parameter is the name after its quotes are
  // removed and its letters lowered, so Tables is reported as tables. Quoting matters for DROP
  // TABLE: \"a/b\" is one name and fails here, while an unquoted a/b ends at the slash and is
  // refused for the leftover '/b'.
  const ErrorCase cases[] = {
      {"drop table ..", "$lang_messages.ERROR_INVALID_TABLE_NAME .."},
      {"drop table \"a/b\"", "$lang_messages.ERROR_INVALID_TABLE_NAME a/b"},
      {"drop table \"..\"", "$lang_messages.ERROR_INVALID_TABLE_NAME .."},
      {"select * from ../../other/main/Tables/main_table", "$lang_messages.ERROR_INVALID_TABLE_NAME ../../other/main/tables/main_table"},
      {"select * from t join .. on a = b", "$lang_messages.ERROR_INVALID_TABLE_NAME .."},
      {"select * from ", "$lang_messages.ERROR_INVALID_TABLE_NAME "},
      {"create table ../x (a int)", "$lang_messages.ERROR_INVALID_TABLE_NAME ../x"},
      {"create table . ", "$lang_messages.ERROR_INVALID_TABLE_NAME ."},
      {"insert into a\\b select a from t", "$lang_messages.ERROR_INVALID_TABLE_NAME a\\b"},
      {"delete from .. where x = 1", "$lang_messages.ERROR_INVALID_TABLE_NAME .."},
      {"create index .. on t (a)", "$lang_messages.ERROR_INVALID_INDEX_NAME .."},
      {"create unique index \"x/y\" on t (a)", "$lang_messages.ERROR_INVALID_INDEX_NAME x/y"},
      {"drop index i on ..", "$lang_messages.ERROR_INVALID_TABLE_NAME .."},
      {"alter table .. add a int", "$lang_messages.ERROR_INVALID_TABLE_NAME .."},
      {"alter table t add \"../a\" int", "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME ../a"},
      {"alter table t drop column ..", "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME .."},
      {"create table t (a/b int)", "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME a/b"},
      {"create table t ('' int)", "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME "},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.statement);
    EXPECT_EQ(RaisedKey(e.statement), e.message);
  }
}

// A statement that ends after a clause keyword is refused: the keyword is never taken
// as a table's alias (which made "select a from t where" select every row).
TEST_F(SSQLParserTest, StatementsCutShortAfterAKeywordAreRefused) {
  // The parameter names the keyword after which the text ended, without trailing blanks: "group by
  // " gives group by, and a lone "order" gives order. A comma that ends an ORDER BY list counts
  // too. The last two rows show that the SELECT inside CREATE TABLE and INSERT is checked in the
  // same way.
  const ErrorCase cases[] = {
      {"select a from t where", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT where"},
      {"select a from t limit", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT limit"},
      {"select a from t order", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT order"},
      {"select a from t group ", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT group"},
      {"select a from t x order by", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT order by"},
      {"select a from t order by ", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT order by"},
      {"select a from t order by a desc,", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT ,"},
      {"select a from t group by", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT group by"},
      {"select a from t group by  ", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT group by"},
      {"select a from t where a = 1 limit", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT limit"},
      {"select a from t where a = 1 group by a order", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT order"},
      {"select a from t left join", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT left join"},
      {"select a from t join", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT join"},
      {"create table n select a from t where", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT where"},
      {"insert into n select a from t order", "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT order"},
  };
  for (const ErrorCase& e : cases) {
    SCOPED_TRACE(e.statement);
    EXPECT_EQ(RaisedKey(e.statement), e.message);
  }
  // Keywords end the table reference; other words are aliases.
  EXPECT_EQ(RaisedKey("delete from t where"), "$lang_messages.ERROR_SSQL_EXPECTED_VALUE ");
  // Keywords are matched as whole words, so orders and limits remain usable as aliases although
  // they begin with order and limit; the real clause keyword after them is still recognized.
  EXPECT_EQ(Canonical("select a from t orders where a = 1"), "SELECT a FROM t orders WHERE (a = 1)");
  EXPECT_EQ(Canonical("select a from t limits limit 2"), "SELECT a FROM t limits LIMIT 0, 2");
}

// Names become file and folder names (some with a suffix); a longer name than a file
// name can carry is refused before anything is made.
TEST_F(SSQLParserTest, OverLongNamesAreRefusedUpFront) {
  std::string longest(kLongestTableEntityName, 'n');
  // One byte over the limit, so together with the accepted name of exactly kLongestTableEntityName
  // bytes below it pins both sides of the bound.
  std::string tooLong = longest + "x";
  // Tables, columns and indexes share this message and its parameter, so one expected string
  // serves the whole list, which puts the name in a different place of each statement.
  const std::string refused = "$lang_messages.ERROR_NAME_TOO_LONG " + tooLong;
  for (const std::string& statement :
       {"create table " + tooLong + " (a int)", "select a from " + tooLong, "select a from t join " + tooLong + " on a = b",
        "drop table " + tooLong, "create index " + tooLong + " on t (a)", "create table t (" + tooLong + " int)",
        "alter table t add " + tooLong + " int", "insert into " + tooLong + " select a from t"}) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(RaisedKey(statement), refused);
  }
  // The longest name is accepted as a table and as a column name. This guards against a bound that
  // is off by one, which the refusals above would not show.
  EXPECT_EQ(Raised("create table " + longest + " (" + longest + " int)"), "<nothing raised>");
  // Any table, a work table named after another one among them, at most a file name.
  EXPECT_EQ(RaisedText(ts, [&] { CheckTableName(ts, sstring(std::string(255, 'w').c_str())); }), "<nothing raised>");
  // CheckTableName itself allows up to 255 bytes, more than the parser accepts in a statement. The
  // two limits must stay apart, since names derived from a table's name may be longer than what a
  // statement can spell.
  EXPECT_EQ(RaisedMessage(ts, [&] { CheckTableName(ts, sstring(std::string(256, 'w').c_str())); }),
            "$lang_messages.ERROR_NAME_TOO_LONG");
}

TEST_F(SSQLParserTest, NestingHasABoundAndEveryTreeWithinItReadsBack) {
  // Builds a condition with n levels of nesting: open n times, the leaf, then close n times.
  // where(2, "(", "a", ")") ends in ((a)), and where(2, "not ", "a", "") ends in not not a.
  auto where = [](int n, const std::string& open, const std::string& leaf, const std::string& close) {
    std::string s = "select a from t where ";
    for (int i = 0; i < n; i++) s += open;
    s += leaf;
    for (int i = 0; i < n; i++) s += close;
    return s;
  };
  // The parameter of this message is the bound itself and not a piece of the statement, so it
  // follows kSSQLMaxConditionDepth when that changes.
  const std::string tooDeep = "$lang_messages.ERROR_SSQL_NESTED_TOO_DEEPLY " + std::to_string(kSSQLMaxConditionDepth);
  // Far beyond the bound, so the depth has to be checked while parsing goes down: a check made
  // after the tree is built would come too late to keep deep recursion from using up the stack.
  EXPECT_EQ(RaisedKey(where(100000, "(", "a = 1", ")")), tooDeep);
  // From here on the nesting comes from operators instead of parentheses. Since NOT, =, AND and OR
  // take everything to their right as an operand, a long flat-looking chain is as deep as it is
  // long and must meet the same bound.
  EXPECT_EQ(RaisedKey(where(kSSQLMaxConditionDepth, "not ", "a", "")), tooDeep);
  EXPECT_EQ(RaisedKey(where(kSSQLMaxConditionDepth, "a = ", "b", "")), tooDeep);
  EXPECT_EQ(RaisedKey(where(kSSQLMaxConditionDepth, "a = 1 or ", "a = 1", "")), tooDeep);
  EXPECT_EQ(RaisedKey(where(100000, "a = 1 and ", "a = 1", "")), tooDeep);

  // The deepest trees of each kind that are accepted: their text form, which adds
  // parentheses, parses back to the same tree.
  for (const std::string& statement :
       {where(kSSQLMaxConditionDepth - 1, "not ", "a", ""), where(kSSQLMaxConditionDepth - 1, "a = ", "b", ""),
        where(kSSQLMaxConditionDepth - 2, "a = 1 or ", "a = 1", ""),
        where(kSSQLMaxConditionDepth - 1, "(", "a", ")")}) {
    // The accepted counts differ by kind because the leaf takes part in the depth:
    // kSSQLMaxConditionDepth - 1 times "not " plus the name a just fits, while the chain of "a = 1
    // or " ends in a comparison, which is one level deeper than a name and leaves room for one OR
    // less.
    auto q = ParseSSQL(ts, statement);
    std::string canonical = q->CanonicalText(ts).text;
    // The printed form nests parentheses as well as operators, as a = b = c becomes (a = (b = c)).
    // A bound that added the two up would refuse the parser's own text for a tree it had accepted.
    auto again = ParseSSQL(ts, canonical);
    EXPECT_EQ(TreeShape(ts, again->whereCondition), TreeShape(ts, q->whereCondition));
    // Copy returns a raw pointer that the caller owns, so the unique_ptr deletes it; the original
    // tree still belongs to q.
    std::unique_ptr<SSQLCondition> copy(q->whereCondition->Copy());
    EXPECT_EQ(TreeShape(ts, copy.get()), TreeShape(ts, q->whereCondition));
  }
}

TEST_F(SSQLParserTest, RebuiltQueryTextLeavesOutLimitAndServesOnlySelects) {
  // The canonical text of this same statement ends in "LIMIT 0, 5"; the rebuilt text stops after
  // ORDER BY.
  auto example = ParseSSQL(ts, "select a, sum(b) as s from t x where a > 1 group by a order by s desc limit 5");
  EXPECT_STREQ(example->RebuildQueryString(ts).text,
               "SELECT a, SUM(b) AS s FROM t x WHERE (a > 1) GROUP BY a ORDER BY s DESC");
  EXPECT_STREQ(ParseSSQL(ts, "select * from t")->RebuildQueryString(ts).text, "SELECT * FROM t ");
  EXPECT_STREQ(ParseSSQL(ts, "select count(*) from t")->RebuildQueryString(ts).text, "SELECT COUNT(*) FROM t ");
  EXPECT_STREQ(ParseSSQL(ts, "select a b from t")->RebuildQueryString(ts).text, "SELECT a AS b FROM t ");
  EXPECT_STREQ(ParseSSQL(ts, "select a from t where name = 'abc'")->RebuildQueryString(ts).text,
               "SELECT a FROM t  WHERE (name = 'abc')");
  // An empty GROUP BY disappears here, while the canonical text keeps it as "GROUP BY  ORDER BY
  // a". The two text forms are therefore not interchangeable even for queries without a limit.
  EXPECT_STREQ(ParseSSQL(ts, "select a from t group by order by a")->RebuildQueryString(ts).text,
               "SELECT a FROM t  ORDER BY a");
  // CREATE TABLE ... SELECT is served as well, but reduced: TEMPORARY, the column list and the
  // LIMIT are all missing from the rebuilt text.
  EXPECT_STREQ(ParseSSQL(ts, "create temporary table w (a int) select a from t limit 3")->RebuildQueryString(ts).text,
               "CREATE TABLE w SELECT a FROM t ");
  auto insert = ParseSSQL(ts, "insert into w select a from t");
  // Other statement types raise an internal error that carries the query type as a number, 4 for
  // INSERT ... SELECT and 9 for DELETE below. Renumbering the query types changes these expected
  // texts.
  EXPECT_EQ(RaisedText(ts, [&] { insert->RebuildQueryString(ts); }),
            "Internal: Unsupported SSQL query type 4 in SSQLQuery::RebuildQueryString()");
  auto remove = ParseSSQL(ts, "delete from t where x = 1");
  EXPECT_EQ(RaisedText(ts, [&] { remove->RebuildQueryString(ts); }),
            "Internal: Unsupported SSQL query type 9 in SSQLQuery::RebuildQueryString()");

  // Without LIMIT the rebuilt text is the same query.
  auto q = ParseSSQL(ts, "select x.a, count(distinct b) as n from t x left join u y on x.a = y.a and y.z = 'Q' "
                         "where x.a != 0 or b regexp 'A+' group by x.a order by n desc");
  // The statement has no LIMIT, so nothing is lost and the full descriptions can be compared. It
  // combines a join with an extra condition, COUNT(DISTINCT), REGEXP, grouping and ordering, so a
  // part missing from the rebuilt text would show.
  auto again = ParseSSQL(ts, q->RebuildQueryString(ts).text);
  EXPECT_EQ(DescribeQuery(ts, *again), DescribeQuery(ts, *q));
}

TEST_F(SSQLParserTest, ScanningOperations) {
  auto q = ParseSSQL(ts, "select a from t");
  // The scanner works on an SSQLRest, the text still to be read. The calls below share this one
  // and move it forward token by token, so their order matters.
  SSQLRest rest(sstring("  \"my name\" >= 'x''y' -5 a'b c'd != ("));
  // Peeking returns the token as written, quotes included, and leaves the rest where it is; the
  // next call reads the same token.
  EXPECT_STREQ(q->PeekToken(rest).text, "\"my name\"");
  // NextToken strips double quotes but keeps single quotes and doubled quotes inside them, as
  // 'x''y' shows two lines below. Callers can so still tell a constant from a name.
  EXPECT_STREQ(q->NextToken(rest).text, "my name");
  EXPECT_STREQ(q->NextToken(rest).text, ">=");
  EXPECT_STREQ(q->NextToken(rest).text, "'x''y'");
  EXPECT_STREQ(q->NextToken(rest).text, "-5");
  // A quote in the middle of a word opens a quoted stretch, so the blank in a'b c' does not end
  // the token. The token ends with the closing quote, and d is read separately.
  EXPECT_STREQ(q->NextToken(rest).text, "a'b c'");
  EXPECT_STREQ(q->NextToken(rest).text, "d");
  q->ExpectToken(rest, "!=");
  // A failed expectation does not consume the token: the next line still finds the '(' in place.
  EXPECT_EQ(RaisedText(ts, [&] { q->ExpectToken(rest, ")"); }), "Error parsing SSQL query; expected ')'; found '('");
  q->ExpectToken(rest, "(");
  EXPECT_TRUE(rest.IsEmpty());
  SSQLRest minus(sstring("- 5"));
  // A minus belongs to a number only when the number follows directly, as in -5 above. Before a
  // blank it starts no token and the length is 0, which is how "where x - 5" comes to report '- 5'
  // as leftover text.
  EXPECT_EQ(q->TokenLength(minus), 0);

  sstring table, alias;
  SSQLRest from(sstring(" t   x  where a = 1"));
  // Reads a table and an optional alias and stops right after them, so the blanks before where
  // stay in the rest. Both outputs are filled through references.
  q->ScanTableAndAlias(from, table, alias);
  EXPECT_STREQ(table.text, "t");
  EXPECT_STREQ(alias.text, "x");
  EXPECT_STREQ(from.p(), "  where a = 1");

  SSQLSelectColumn column;
  // Takes a single entry of a select list, already cut out of the statement; trailing blanks are
  // ignored.
  q->ParseFieldDescription(sstring("u.b as c  "), column);
  EXPECT_STREQ(column.tableName.text, "u");
  EXPECT_STREQ(column.fieldName.text, "b");
  EXPECT_STREQ(column.alias.text, "c");
  SSQLSelectColumn plain;
  // q was parsed from "select a from t", so its FROM table is already set when this call runs.
  q->ParseFieldDescription(sstring("b"), plain);
  EXPECT_STREQ(plain.tableName.text, "t");  // the FROM table, once it is known
}

TEST_F(SSQLParserTest, ParsedStatementsAreTracedOnTheStatementCategory) {
  // The flags must be set before the parse, since the trace line is written while the statement is
  // being parsed.
  ts->debugFlags = 1ull << 22;  // verbose letter q
  ts->debugFlagsParsed = true;
  // Capturing has to begin before the parse and ends with GetCapturedStdout. The exact comparison
  // also shows that the parse prints nothing besides this one line, and that the statement is
  // traced in its original case.
  testing::internal::CaptureStdout();
  ParseSSQL(ts, "SELECT a FROM t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[q]: Parsing SSQL query: 'SELECT a FROM t'\n");
}

// Uses no fixture, because these checks need a context over a copy of the shipped data directory,
// where the message keys read as English sentences. The tests above compare keys and parameters;
// this one checks that the sentences exist and that the parameters land in the right places.
TEST(SSQLMessagesTest, RegisteredMessagesReadInEnglish) {
  // Declared before the context so that it is destroyed after it: the context works on the folder
  // this object provides.
  ScratchDir scratch;
  DataDirectoryContext c(CopyShippedDataDirectory(scratch.path));
  // The dollar sign checks that a parameter is put into the message as it is and not expanded as a
  // variable; the '% and $y' case further down does the same for a literal message.
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseSSQL(c.ts, "select a from t where x = 'a$b"); }),
            "The SSQL query holds a quoted text that is never closed: 'a$b");
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseSSQL(c.ts, "create index .. on t (a)"); }),
            "The name '..' cannot be used as an index name: it may not be empty, '.' or '..', or hold slashes or "
            "backslashes");
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseSSQL(c.ts, "select a from t limit x"); }),
            "Invalid LIMIT; expected a number at 'x'");
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseSSQL(c.ts, "select a from t where x = 50% and $y"); }),
            "Unexpected text at end of SSQL query: '% and $y'");
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseSSQL(c.ts, "select a from t order by"); }),
            "The SSQL query ends after 'order by', which must be followed by more");
  // 201 bytes is one more than the 200 the message names, so this text has to change together with
  // kLongestTableEntityName.
  EXPECT_EQ(RaisedText(c.ts, [&] { ParseSSQL(c.ts, "drop table " + std::string(201, 'x')); }),
            "The name '" + std::string(201, 'x') +
                "' is too long: a table, column or index name may have at most 200 bytes");
  // A folder that cannot be made says which and why.
  WriteFileText(scratch.path / "file", "x");
  // The parent of this folder is an ordinary file, so creating it fails whatever rights the test
  // runs with; a folder without write permission would not stop root. The system's reason, "Not a
  // directory", must appear in the message.
  std::string folder = (scratch.path / "file" / "sub").string();
  EXPECT_EQ(RaisedText(c.ts, [&] { MakeDirectory(c.ts, folder.c_str(), true, 0750); }),
            "Could not create the folder '" + folder + "' (Not a directory)");
}

}  // namespace
