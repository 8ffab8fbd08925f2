#pragma once
// Redis replies as JSON values, texts and result rows.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/json.hpp"
#include "db/records.hpp"
#include "db/redis/redis_reply.hpp"

namespace qdb {

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string redis_lossy_text(std::string_view bytes);

Json redis_value_to_json(const RedisReply& reply);
// A map's keys and values in turn; a key met again keeps its place and takes the later value.
Json redis_map_to_json(std::span<const RedisReply> pairs);
void insert_redis_map_entries(std::span<const RedisReply> pairs, Json& object);
std::string redis_key_text(const RedisReply& key);
// Field, value, field, value ... as an object of strings; a last text without a partner is left out.
Json redis_pairs_to_json(std::span<const std::string> texts);
// The diagnostic text of a reply: int(5), bulk-string('"a"'), map([...]) ...
std::string reply_debug_text(const RedisReply& reply);

std::vector<ColumnInfo> result_column();
void redis_pair_rows(std::span<const RedisReply> values, RowSet& rows);
void redis_map_rows(std::span<const RedisReply> pairs, RowSet& rows);
void redis_value_rows(std::span<const RedisReply> values, RowSet& rows);

// A ZRANGE ... WITHSCORES list of member and score texts as the JSON text
// [{"member": ..., "score": ...}, ...]; an infinite score is null, an
// unreadable one 0.0.
std::string redis_zset_entries_text(std::span<const std::string> texts);
// A sorted-set score as text: an unreadable one is 0.0.
double redis_zset_score(std::string_view text);

// The first server error in a reply, at its top or nested at any depth.
const RedisReply* find_redis_error(const RedisReply& reply);
// The columns and rows of a console command's reply (an error-free one).
QueryResult redis_reply_result(const RedisReply& reply);

}  // namespace qdb
