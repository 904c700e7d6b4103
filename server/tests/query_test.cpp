// The REST query language: select lists, filters, in-lists with quoting, orders, ranges.
#include <gtest/gtest.h>

#include "query.hpp"

using namespace ardil;

namespace {
// Feeds query text to the parsers and checks the parsed form or the error code. Each parser
// answers with a variant, either its result or a RestError, so the tests take the expected side
// with std::get, which throws if the other side is held. Column names and value types are checked
// against the real messages and conversations tables, so a change to those tables can change the
// results here. parse_in_list stands apart: it knows no table and reports bad text as nullopt.
const Table &messages() { return *find_table("messages"); }
const Table &conversations() { return *find_table("conversations"); }
}  // namespace

TEST(Select, ListsStarsAliasesAndErrors) {
  auto r = parse_select(conversations(), "id,title, updated_at");
  // This is a reference into r, so r has to stay alive as long as items is used.
  auto &items = std::get<std::vector<SelectItem>>(r);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].column, "updated_at");

  // A star expands to the table's columns in their declared order, with id first.
  auto star = std::get<std::vector<SelectItem>>(parse_select(conversations(), "*"));
  ASSERT_EQ(star.size(), conversations().columns.size());
  EXPECT_EQ(star[0].column, "id");

  // The alias before the colon becomes the key and the name after it stays the column; quotes are
  // dropped, and a ::text cast leaves the column name as it was.
  auto alias = std::get<std::vector<SelectItem>>(parse_select(conversations(), "name:title,\"id\",model::text"));
  EXPECT_EQ(alias[0].key, "name");
  EXPECT_EQ(alias[0].column, "title");
  EXPECT_EQ(alias[1].column, "id");
  EXPECT_EQ(alias[2].column, "model");

  // The codes tell the failures apart: 42703 for a well-formed name that is no column, PGRST200
  // for an embedded table, PGRST100 for text that does not parse, which includes a cast to int.
  struct {
    const char *text;
    const char *code;
  } bad[] = {{"id,nope", "42703"},           {"id;drop table users", "PGRST100"}, {"id,,title", "PGRST100"},
             {"messages(id)", "PGRST200"},   {"id::int", "PGRST100"},             {"\"id", "PGRST100"},
             {"title\"); --", "PGRST100"}};
  for (const auto &b : bad) {
    auto e = parse_select(conversations(), b.text);
    ASSERT_TRUE(std::holds_alternative<RestError>(e)) << b.text;
    EXPECT_EQ(std::get<RestError>(e).code, b.code) << b.text;
  }
}

// Commas and parentheses inside quotes belong to the item, and a backslash keeps the next quote or
// backslash as text. Blanks outside quotes are kept, so "( a ,b)" gives " a ". An empty list has
// no items, yet a trailing comma adds an empty one: "(a,)" gives "a" and "". Missing parentheses,
// an open quote or text after a closing quote give nullopt.
TEST(InList, QuotesAndEscapes) {
  struct {
    const char *text;
    std::optional<std::vector<std::string>> items;
  } cases[] = {
      {"(a,b)", std::vector<std::string>{"a", "b"}},
      {"(a,\"b,c\")", std::vector<std::string>{"a", "b,c"}},
      {"(\"x(y)\",z)", std::vector<std::string>{"x(y)", "z"}},
      {"(\"a\\\"b\",\"c\\\\d\")", std::vector<std::string>{"a\"b", "c\\d"}},
      {"( a ,b)", std::vector<std::string>{" a ", "b"}},
      {"()", std::vector<std::string>{}},
      {"(a,)", std::vector<std::string>{"a", ""}},
      {"a,b", std::nullopt},
      {"(\"a,b)", std::nullopt},
      {"(\"a\"b)", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_in_list(c.text), c.items) << c.text;
}

TEST(Order, SeveralColumnsDirectionsAndNulls) {
  // The third item has no direction and is still accepted.
  auto r = std::get<std::vector<OrderItem>>(parse_order(messages(), "created_at.asc,id.desc.nullslast,role"));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FALSE(r[0].descending);
  EXPECT_TRUE(r[1].descending);
  EXPECT_EQ(r[1].nulls_first, false);
  EXPECT_EQ(r[2].column, "role");
  for (const char *bad : {"created_at.up", "nope.asc", "created_at.asc.desc.x", "id;--"})
    EXPECT_TRUE(std::holds_alternative<RestError>(parse_order(messages(), bad))) << bad;
}

TEST(Filter, ConvertsValuesToTheColumnType) {
  const std::string id = "6481A5C1-3D37-4A56-9F6A-BEE08C554965";
  auto f = std::get<Filter>(parse_filter(messages(), "conversation_id", "eq." + id));
  // Ids are lowered, so an upper-case id in a request finds the same row.
  EXPECT_EQ(f.values[0], to_lower(id));
  // Times are turned to UTC with six decimals: 10:26:53 at +01:00 is 09:26:53 at +00:00.
  auto t = std::get<Filter>(parse_filter(messages(), "created_at", "gte.2026-03-14T10:26:53+01:00"));
  EXPECT_EQ(t.values[0], "2026-03-14T09:26:53.000000+00:00");
  // Only the first dot ends the operator, so the dots in v1.2.3 stay in the value.
  auto dots = std::get<Filter>(parse_filter(messages(), "content", "eq.v1.2.3"));
  EXPECT_EQ(dots.values[0], "v1.2.3");
  // The not prefix only sets negate; the operator is read from what follows it.
  auto neg = std::get<Filter>(parse_filter(messages(), "model", "not.is.null"));
  EXPECT_TRUE(neg.negate);
  EXPECT_EQ(neg.op, Op::Is);
  // A value given twice is kept twice.
  auto in = std::get<Filter>(parse_filter(messages(), "id", "in.(" + id + "," + id + ")"));
  EXPECT_EQ(in.values.size(), 2u);

  // A bad value gets the code of its column's type, 22P02 for an id and 22007 for a time, also
  // inside an in-list.
  struct {
    const char *column, *text, *code;
  } bad[] = {{"id", "eq.abc", "22P02"},          {"created_at", "eq.ayer", "22007"},
             {"nope", "eq.1", "42703"},          {"id", "in.(abc)", "22P02"},
             {"content", "approx.x", "PGRST100"}, {"content", "eq", "PGRST100"},
             {"content", "in.a,b", "PGRST100"},  {"content", "is.maybe", "PGRST100"}};
  for (const auto &b : bad) {
    auto e = parse_filter(messages(), b.column, b.text);
    ASSERT_TRUE(std::holds_alternative<RestError>(e)) << b.text;
    EXPECT_EQ(std::get<RestError>(e).code, b.code) << b.text;
  }
}

// Offset 1000 with limit 1000 asks for the second page of a thousand rows. Parameters that are not
// reserved words, here conversation_id, become filters.
TEST(Query, WholeParameterListWithRangeAndColumns) {
  Params p = {{"select", "id,role"}, {"conversation_id", "in.(6481a5c1-3d37-4a56-9f6a-bee08c554965)"},
              {"order", "created_at.asc,id.asc"}, {"offset", "1000"}, {"limit", "1000"},
              {"columns", "\"role\",\"content\""}};
  auto q = std::get<Query>(parse_rest_query(messages(), p));
  EXPECT_EQ(q.select.size(), 2u);
  EXPECT_EQ(q.filters.size(), 1u);
  EXPECT_EQ(q.order.size(), 2u);
  EXPECT_EQ(q.offset, 1000);
  EXPECT_EQ(q.limit, 1000);
  EXPECT_EQ(q.columns->at(1), "content");

  // With no select parameter every column of the table is chosen, as with a star.
  auto none = std::get<Query>(parse_rest_query(messages(), {}));
  EXPECT_EQ(none.select.size(), messages().columns.size());

  // Each list holds a single parameter, so the refusal can only come from that one.
  for (Params bad : {Params{{"limit", "-1"}}, Params{{"offset", "x"}}, Params{{"columns", "\"nope\""}},
                     Params{{"or", "(id.eq.1)"}}})
    EXPECT_TRUE(std::holds_alternative<RestError>(parse_rest_query(messages(), bad))) << bad[0].first;
}

TEST(Body, JsonValuesBecomeStoredForms) {
  const Column &meta = *messages().find("metadata");
  const Column &content = *messages().find("content");
  const Column &id = *messages().find("id");
  // The inner optional keeps SQL NULL apart from text: a JSON null gives nullopt, while the number
  // 42 for a text column gives "42".
  EXPECT_EQ(std::get<std::optional<std::string>>(convert_json(meta, Json{{"a", 1}})), "{\"a\":1}");
  EXPECT_EQ(std::get<std::optional<std::string>>(convert_json(content, Json(42))), "42");
  EXPECT_EQ(std::get<std::optional<std::string>>(convert_json(content, Json(nullptr))), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RestError>(convert_json(id, Json("x"))));
}

TEST(RestErrorBody, HasAllFourMembers) {
  RestError e;
  e.code = "PGRST116";
  e.message = "m";
  // The whole text is compared, so the order of members counts, and details and hint must appear
  // as null even when nobody set them.
  EXPECT_EQ(e.body(), R"({"code":"PGRST116","details":null,"hint":null,"message":"m"})");
}
