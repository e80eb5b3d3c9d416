// The output records of the inspection client as one small tree, written as JSON (json_text)
// with the keys as given, or as YAML (yaml_text) with the keys in lower case.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vozava::shimctl {

struct OutNode {
  enum class Kind {
    Null,
    Bool,
    Text,
    Time,  // a point in time; `text` holds its RFC 3339 form
    List,  // `items`; with `nil_list` and no items: null in JSON, [] in YAML
    Map,   // `fields`, in output order
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  bool nil_list = false;
  std::string text;
  std::vector<OutNode> items;
  std::vector<std::pair<std::string, OutNode>> fields;

  static OutNode Bool(bool b) {
    OutNode n;
    n.kind = Kind::Bool;
    n.boolean = b;
    return n;
  }
  static OutNode Text(std::string s) {
    OutNode n;
    n.kind = Kind::Text;
    n.text = std::move(s);
    return n;
  }
  static OutNode Time(std::string rfc3339) {
    OutNode n = Text(std::move(rfc3339));
    n.kind = Kind::Time;
    return n;
  }
  static OutNode List(std::vector<OutNode> items = {}) {
    OutNode n;
    n.kind = Kind::List;
    n.items = std::move(items);
    return n;
  }
  // A list that is absent rather than empty when it has no items.
  static OutNode NilableList(std::vector<OutNode> items) {
    OutNode n = List(std::move(items));
    n.nil_list = n.items.empty();
    return n;
  }
  static OutNode Map(std::vector<std::pair<std::string, OutNode>> fields = {}) {
    OutNode n;
    n.kind = Kind::Map;
    n.fields = std::move(fields);
    return n;
  }
};

}  // namespace vozava::shimctl
