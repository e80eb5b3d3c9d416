// A small ordered tree of output: what shimctl prints and what `config show` writes, written
// as JSON (base/json_text.h) or YAML (base/yaml_text.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vozava {

struct OutNode {
  enum class Kind {
    Null,
    Bool,
    Number,  // `text` holds the number as written in both formats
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
  static OutNode Number(std::string written) {
    OutNode n;
    n.kind = Kind::Number;
    n.text = std::move(written);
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

}  // namespace vozava
