// Helpers of the SSQL tests: parsing a statement, and a complete description of every
// parse field of a query (to compare two queries field by field).
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "tables/ssql_condition.h"
#include "tables/ssql_query.h"

// Parses SSQL text into a query object the caller owns, and flattens a query's fields into one
// string, so that two queries can be compared as plain text. DescribeQuery relies on TreeShape for
// the WHERE tree and for each join's extra condition.
inline std::unique_ptr<SSQLQuery> ParseSSQL(ThreadStruct* ts, const std::string& text) {
  return std::make_unique<SSQLQuery>(ts, text.c_str());
}

// The tree with every node's type and text: "=(id:a,const:1)".
inline std::string TreeShape(ThreadStruct* ts, const SSQLCondition* c) {
  // An absent condition stays distinct from an identifier named null, which gives "id:null".
  if (c == nullptr) return "null";
  switch (c->type) {
    case SSQL_CONDITION_IDENTIFIER:
      return "id:" + std::string(c->text.text);
    case SSQL_CONDITION_CONSTANT:
      return "const:" + std::string(c->text.text);
    default: {
      std::string out = SSQLCondition::TypeAsString(ts, c->type);
      // The right child is looked at only when there is a left one; a node with just a left child
      // prints as type(id:a).
      if (c->left == nullptr) return out;
      out += "(" + TreeShape(ts, c->left);
      if (c->right != nullptr) out += "," + TreeShape(ts, c->right);
      return out + ")";
    }
  }
}

// A query field not written here can differ between two queries without the comparison noticing.
// Lists keep their stored order, so reordered columns count as a difference.
inline std::string DescribeQuery(ThreadStruct* ts, const SSQLQuery& q) {
  std::ostringstream o;
  // Brackets keep neighbouring texts apart: table "ab" without alias gives [ab][], table "a" with
  // alias "b" gives [a][b].
  auto s = [](const sstring& v) { return "[" + std::string(v.text) + "]"; };
  o << "type=" << q.queryType << " use=" << s(q.useArgument) << " create=" << s(q.createTableName)
    << " temporary=" << q.isTemporaryTable << " columns=";
  for (const auto& c : q.createColumns) o << s(c.name) << c.type.text << (c.autoIncrement ? "+ai" : "") << ";";
  o << " drop=" << s(q.dropTableName) << " like=" << s(q.showTablesPattern) << " insert=" << s(q.insertTableName)
    << " from=" << s(q.fromTableName) << s(q.fromTableAlias) << " countStar=" << q.isCountStar
    << " selectStar=" << q.isSelectStar << " aggregation=" << q.hasAggregation << " select=";
  for (const auto& c : q.selectColumns)
    o << s(c.tableName) << s(c.fieldName) << c.aggregation << s(c.alias) << ";";
  o << " where=" << TreeShape(ts, q.whereCondition) << " joins=";
  for (const SSQLJoin* j : q.joins)
    o << j->joinType << s(j->tableName) << s(j->tableAlias) << s(j->leftField) << s(j->rightField)
      << TreeShape(ts, j->extraCondition) << ";";
  o << " groupBy=" << q.hasGroupBy;
  for (const auto& g : q.groupByFields) o << s(g);
  o << " orderBy=";
  for (const auto& c : q.orderByColumns) o << s(c.tableName) << s(c.fieldName) << c.descending << c.byItemnum << ";";
  // The limit bounds are written even when hasLimit is false, so they must match as well for two
  // descriptions to be equal.
  o << " index=" << s(q.indexName) << s(q.indexTableName) << s(q.indexFieldName) << q.isUniqueIndex
    << " alter=" << s(q.alterTableName) << s(q.alterFieldName) << s(q.alterFieldType) << " limit=" << q.hasLimit
    << ":" << q.limitStart << ".." << q.limitEnd;
  return o.str();
}
