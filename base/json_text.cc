// Indented JSON text of an output tree.
#include "base/json_text.h"

#include "base/gotext.h"

namespace vozava {
namespace {

// Starts a fresh line with two blanks per level, so level 2 gives a line break and four blanks.
void Indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Writes the node where the text now ends, without indenting it first, because the caller has
// already written the line start or the key. level is the depth of the node itself: children go
// one deeper and the closing bracket returns to it.
void Append(std::string& out, const OutNode& node, int level) {
  switch (node.kind) {
    case OutNode::Kind::Null:
      out += "null";
      return;
    case OutNode::Kind::Bool:
      out += node.boolean ? "true" : "false";
      return;
    case OutNode::Kind::Number:
      // Goes out unquoted and unchecked, so the text must already be a valid JSON number.
      out += node.text;
      return;
    case OutNode::Kind::Text:
    case OutNode::Kind::Time:
      gotext::AppendJSONString(out, node.text, true);
      return;
    case OutNode::Kind::List:
      if (node.items.empty()) {
        out += node.nil_list ? "null" : "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        Indent(out, level + 1);
        Append(out, node.items[i], level + 1);
      }
      Indent(out, level);
      out += ']';
      return;
    case OutNode::Kind::Map:
      if (node.fields.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      // Keeps the order and any duplicate keys of fields as they are.
      for (size_t i = 0; i < node.fields.size(); ++i) {
        if (i > 0) out += ',';
        Indent(out, level + 1);
        gotext::AppendJSONString(out, node.fields[i].first, true);
        out += ": ";
        Append(out, node.fields[i].second, level + 1);
      }
      Indent(out, level);
      out += '}';
      return;
  }
}

}  // namespace

std::string JSONText(const OutNode& node) {
  std::string out;
  Append(out, node, 0);
  return out;
}

}  // namespace vozava
