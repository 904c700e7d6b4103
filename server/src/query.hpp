// The table catalogue and the REST query language as the client library writes it: select lists,
// filters (eq, neq, gt, gte, lt, lte, in, is, like, ilike, with not.), orders, limit/offset, columns,
// on_conflict. Pure functions: no database, no HTTP, so that every rule can be unit-tested.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util.hpp"

namespace ardil {

enum class ColType { Uuid, Text, Time, Json };

struct Column {
  std::string name;
  ColType type;
};

// What a written row's parent must satisfy: `column` names a row of `table` owned by the same user.
struct ParentRule {
  std::string column;
  std::string table;
};

// All the REST server knows of a table: its columns, the owner rule, the parent rule, and whether the
// server keeps its updated_at (always the time of the row's last change, whatever a body says).
struct Table {
  std::string name;
  std::string owner;  // the column that must equal the signed-in user's id
  std::vector<Column> columns;
  std::optional<ParentRule> parent = std::nullopt;
  bool stamps_updated_at = false;
  const Column *find(std::string_view col) const;
};

const Table *find_table(std::string_view name);

// A REST failure in the REST server's own shape: {code, details, hint, message}.
struct RestError {
  int status = 400;
  std::string code;
  std::string message;
  std::optional<std::string> details;
  std::optional<std::string> hint;
  std::string body() const;
};

struct SelectItem {
  std::string column;
  std::string key;  // the name in the answer (an alias, or the column)
};

enum class Op { Eq, Neq, Gt, Gte, Lt, Lte, In, Is, Like, ILike };

struct Filter {
  std::string column;
  Op op = Op::Eq;
  bool negate = false;
  std::vector<std::optional<std::string>> values;  // converted to the column's stored form; nullopt = NULL
};

struct OrderItem {
  std::string column;
  bool descending = false;
  std::optional<bool> nulls_first;
};

struct Query {
  std::vector<SelectItem> select;  // resolved: "*" expands to every column in table order
  std::vector<Filter> filters;
  std::vector<OrderItem> order;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::optional<std::vector<std::string>> columns;
  std::optional<std::string> on_conflict;
  bool select_given = false;
};

using Params = std::vector<std::pair<std::string, std::string>>;

std::variant<Query, RestError> parse_rest_query(const Table &table, const Params &params);

// Pieces, exposed for tests.
std::variant<std::vector<SelectItem>, RestError> parse_select(const Table &table, std::string_view text);
std::optional<std::vector<std::string>> parse_in_list(std::string_view text);  // "(a,\"b,c\")"
std::variant<std::vector<OrderItem>, RestError> parse_order(const Table &table, std::string_view text);
std::variant<Filter, RestError> parse_filter(const Table &table, const std::string &column, std::string_view text);

// A filter or body value converted to how the column stores it, or the database's conversion error.
std::variant<std::string, RestError> convert_text(const Column &col, std::string_view value);
// A JSON body value for a column: nullopt is SQL NULL.
std::variant<std::optional<std::string>, RestError> convert_json(const Column &col, const Json &value);

}  // namespace ardil
