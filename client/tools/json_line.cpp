/*
 * Turns a JSON value into text by one recursive walk that appends to a single string. Strings and
 * numbers go through the canonical JSON functions, while the layout and the member order are
 * decided here, because canonical JSON sorts keys by UTF-16 units and this form sorts them by
 * bytes.
 */
#include "client/tools/json_line.hpp"

#include <algorithm>
#include <vector>

#include "proto/jcs.hpp"

namespace parlox_client::local {

namespace json = parlox_proto::json;

namespace {

void write_string(const std::string& text, std::string& out) {
  // A string always canonicalises; only numbers can fail.
  out += *parlox_proto::jcs::canonicalize(json::Value(text));
}

void write(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out += "null";
      return;
    case json::Kind::kBool:
      out += *value.if_bool() ? "true" : "false";
      return;
    case json::Kind::kNumber: {
      // A number without a JSON form, such as infinity, yields no text; null takes its place so
      // that the output stays valid JSON.
      auto text = parlox_proto::jcs::format_number(*value.if_number());
      out += text ? *text : "null";
      return;
    }
    case json::Kind::kString:
      write_string(*value.if_string(), out);
      return;
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : *value.if_array()) {
        // The exchange returns true only for the first item, so a comma precedes each later one
        // and an empty array gives [].
        if (!std::exchange(first, false)) {
          out.push_back(',');
        }
        write(item, out);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : *value.if_object()) {
        members.push_back(&m);
      }
      // std::string compares bytes as unsigned char: byte order, which is code point order.
      // Members sharing a key keep their order (the pointers run in document order).
      std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
        // std::sort is not stable, so equal keys need the address as a tie-break: k:2, a:0, k:1
        // becomes a:0, k:2, k:1.
        return a->key != b->key ? a->key < b->key : a < b;
      });
      out.push_back('{');
      bool first = true;
      for (const json::Member* m : members) {
        if (!std::exchange(first, false)) {
          out.push_back(',');
        }
        write_string(m->key, out);
        out.push_back(':');
        write(m->value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string compact(const json::Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace parlox_client::local
