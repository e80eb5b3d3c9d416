// The `completion` command tree and the completion script generators: each script walks the
// words typed so far through a table of the program's commands, then offers the subcommands,
// accepted arguments or options of the command reached.
#include "cli/compl.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cli/cli.h"

namespace vozava::cli {
namespace {

// One way to type an option. An option with a shorthand gives two of these, "--config" and "-c",
// with the same help and values, because the scripts compare typed words literally and do not know
// that the two are related.
struct OptionForm {
  std::string form;  // "--config" or "-c"
  std::string help;
  // True for each type but Bool. The walk over the typed words uses it to skip the next word, so
  // that a value is not taken for a subcommand name.
  bool takes_value = false;
  bool hidden = false;
  // Empty when any value goes; the scripts then leave the value to file name or default
  // completion.
  std::vector<std::string> choices;  // the values of an enumerated option
};

// One command as the scripts see it.
struct Node {
  // For the path "vozava config show" this is "vozava_config_show". It is the key that all lookup
  // tables of the scripts share.
  std::string id;  // the command path joined by "_", usable as a shell word
  // Borrowed from the command tree, so nodes must not outlive the tree they were collected from.
  const Command* cmd = nullptr;
  std::vector<const Command*> offered;                     // available subcommands, by name
  // Covers every child, also those missing from offered: a hidden command typed by hand must still
  // move the walk to its node, so that its own options and arguments complete.
  std::vector<std::pair<std::string, std::string>> links;  // typed word (name, alias) -> id
  std::vector<OptionForm> options;
};

// Maps each byte outside ASCII letters and digits to "_", so "my-tool" becomes "my_tool" and a
// two-byte UTF-8 letter becomes "__". The result can stand in shell function names. The mapping
// cannot be undone, so the scripts look typed words up by their real names and use the id only as
// a key.
std::string Ident(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

// A POSIX shell single-quoted word (also valid in zsh).
std::string ShQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A PowerShell single-quoted string.
std::string PsQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // Inside a PowerShell single-quoted string a quote is written twice: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The first line of a help text, for one-line descriptions.
std::string FirstLine(std::string_view text) {
  // Without a newline find returns npos, and substr then yields the whole text.
  return std::string(text.substr(0, text.find('\n')));
}

// Flattens the options a command accepts, inherited ones included, into the words a user can type.
// Hidden options stay in the list with their mark, since the callers need them for skipping values
// though not for offering.
std::vector<OptionForm> OptionForms(const Command& cmd) {
  std::vector<std::shared_ptr<Option>> all = cmd.AllOptions();
  if (std::none_of(all.begin(), all.end(), [](const auto& o) { return o->name() == "help"; })) {
    // An option of the command that already uses -h keeps it; the added help option then has an
    // empty shorthand and yields only the "--help" form below.
    const bool h_taken =
        std::any_of(all.begin(), all.end(), [](const auto& o) { return o->shorthand() == "h"; });
    all.push_back(std::make_shared<Option>("help", h_taken ? "" : "h", OptionType::Bool, false,
                                           "help for " + cmd.Name()));
  }
  // AllOptions lists local options before inherited ones and help was appended last, so sorting is
  // what gives one alphabetical list. Each short form is added after this step and so stays right
  // behind its long form.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a->name() < b->name(); });
  std::vector<OptionForm> out;
  for (const auto& o : all) {
    // A Bool option stands alone: in "--flag config" the word "config" is still read as a
    // subcommand.
    const bool value = o->type() != OptionType::Bool;
    out.push_back({"--" + o->name(), FirstLine(o->help()), value, o->hidden(), o->choices()});
    if (!o->shorthand().empty()) {
      out.push_back({"-" + o->shorthand(), FirstLine(o->help()), value, o->hidden(), o->choices()});
    }
  }
  return out;
}

// Appends the node for cmd, then recurses into its children, so a parent comes before everything
// below it. The generators rely on this order: nodes.front() is the root, where the walk starts.
void Collect(const Command& cmd, const std::string& id, std::vector<Node>& nodes) {
  Node node;
  node.id = id;
  node.cmd = &cmd;
  node.options = OptionForms(cmd);
  // Kept apart from node because node is moved into the vector before the recursion. No reference
  // into nodes is held either, since the recursive calls can reallocate it.
  std::vector<std::pair<const Command*, std::string>> children;
  for (const Command* c : cmd.SortedCommands()) {
    const std::string child_id = id + "_" + Ident(c->Name());
    if (c->IsAvailableCommand()) node.offered.push_back(c);
    node.links.emplace_back(c->Name(), child_id);
    // An alias leads to the same node as the name. It is accepted in the walk but not offered as a
    // candidate.
    for (const auto& a : c->aliases()) node.links.emplace_back(a, child_id);
    children.emplace_back(c, child_id);
  }
  nodes.push_back(std::move(node));
  for (const auto& [c, child_id] : children) Collect(*c, child_id, nodes);
}

// The result holds at least the root's node, so callers may use front() without a check.
std::vector<Node> Nodes(const Command& root) {
  std::vector<Node> nodes;
  Collect(root, Ident(root.Name()), nodes);
  return nodes;
}

// Words of a node joined by blanks, each shell-quoted as a whole list.
std::string OfferedNames(const Node& n) {
  std::vector<std::string> names;
  for (const Command* c : n.offered) names.push_back(c->Name());
  return fmt::format("{}", fmt::join(names, " "));
}

// With values_only, gives the options that take a value, hidden ones included, because the walk
// must skip the value of a hidden option too. Otherwise gives the forms to offer, which leaves
// hidden ones out.
std::string Forms(const Node& n, bool values_only) {
  std::vector<std::string> forms;
  for (const auto& o : n.options) {
    if (values_only ? o.takes_value : !o.hidden) forms.push_back(o.form);
  }
  return fmt::format("{}", fmt::join(forms, " "));
}

std::string ValidArgs(const Node& n) {
  return fmt::format("{}", fmt::join(n.cmd->valid_args(), " "));
}

// The forms of every enumerated option in the tree with their values (a form met twice keeps
// its first values).
std::vector<std::pair<std::string, std::vector<std::string>>> Choices(
    const std::vector<Node>& nodes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Node& n : nodes) {
    for (const auto& o : n.options) {
      if (o.choices.empty()) continue;
      // The tables built from this are keyed by the form alone, without the node, so each form may
      // appear once; PowerShell refuses a hash literal with a repeated key. A linear search keeps
      // the forms in tree order.
      if (std::none_of(out.begin(), out.end(), [&](const auto& c) { return c.first == o.form; })) {
        out.emplace_back(o.form, o.choices);
      }
    }
  }
  return out;
}

// "case" branches setting vals to the values of an enumerated option, for bash and zsh alike.
std::string ValueCases(const std::vector<Node>& nodes) {
  std::string out;
  for (const auto& [form, values] : Choices(nodes)) {
    // For an option --mode with values a and b this writes '--mode') vals='a b' ;; and the scripts
    // split vals at blanks again, so a value must not contain a blank itself.
    out += fmt::format("        {}) vals={} ;;\n", ShQuote(form),
                       ShQuote(fmt::format("{}", fmt::join(values, " "))));
  }
  return out;
}

// "case" branches mapping "<node> <word>" to the child's node, for bash and zsh alike.
std::string ChildCases(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    for (const auto& [word, child] : n.links) {
      // The child "show" of "vozava_config" gives 'vozava_config show') REPLY='vozava_config_show'
      // ;; where the quotes also keep pattern characters in a word literal. An id has no blank, so
      // the first blank clearly ends it.
      out += fmt::format("        {}) REPLY={} ;;\n", ShQuote(n.id + " " + word), ShQuote(child));
    }
  }
  return out;
}

// The two lookup functions bash and zsh scripts share: the node a word leads to, and the
// values of an enumerated option.
std::string ShellLookups(const std::string& fn, const std::vector<Node>& nodes) {
  // A word without a branch leaves REPLY empty, and the walk then stays at its node, as it should
  // for a positional argument. The branches go in as format arguments, which fmt does not scan
  // again, so only the braces of the template itself are doubled.
  return fmt::format(
      R"(# Sets REPLY to the node that word $2 (a name or alias) leads to from node $1, or to "".
{fn}_child() {{
    REPLY=
    case "$1 $2" in
{child_cases}    esac
}}

# Sets vals to the values option $1 accepts, or to "" when any value goes.
{fn}_values() {{
    vals=
    case "$1" in
{value_cases}    esac
}}

)",
      fmt::arg("fn", fn), fmt::arg("child_cases", ChildCases(nodes)),
      fmt::arg("value_cases", ValueCases(nodes)));
}

// Walks the typed words (bash: COMP_WORDS from 1, zsh: words from 2) to the node of the word
// being completed; an option that takes a value makes the walk skip that value.
constexpr std::string_view kWalk = R"(        if ((skip)); then
            skip=0
            continue
        fi
        if ((dashdash)); then continue; fi
        case "$word" in
        --) dashdash=1 ;;
        -*=*) ;;
        -*)
            {fn}_node "$node"
            for i in "${{vflags[@]}}"; do
                if [[ $i == "$word" ]]; then
                    skip=1
                    vopt=$word
                fi
            done
            ;;
        *)
            {fn}_child "$node" "$word"
            if [[ -n $REPLY ]]; then node=$REPLY; fi
            ;;
        esac
)";

}  // namespace

// The script's helper functions return results by setting variables. The completion function
// declares those names local first, and bash's dynamic scoping lets the helpers write to these
// locals, so nothing leaks into the user's shell.
std::string GenBashCompletion(const Command& root) {
  const std::vector<Node> nodes = Nodes(root);
  // The prefix for the helper functions: "my-tool" gives "__my_tool".
  const std::string fn = "__" + Ident(root.Name());
  std::string node_cases;
  for (const Node& n : nodes) {
    // cmds, flags and args are each one quoted string, which compgen -W splits into words. vflags
    // is an array that the walk compares item by item, so its forms stay unquoted and the shell
    // splits them: vflags=(--config -c).
    node_cases += fmt::format(
        "        {})\n            cmds={}\n            flags={}\n            vflags=({})\n"
        "            args={}\n            ;;\n",
        ShQuote(n.id), ShQuote(OfferedNames(n)), ShQuote(Forms(n, false)), Forms(n, true),
        ShQuote(ValidArgs(n)));
  }
  // The walk stops before the word under the cursor. If skip is still 1 after it, the last word
  // was an option waiting for its value, and vopt names that option. kWalk gets a formatting pass
  // of its own because its doubled braces would otherwise reach the script unchanged when it is
  // inserted as an argument.
  return fmt::format(
      R"(# bash completion for {name}                              -*- shell-script -*-
#
# To load it: . <({name} completion bash)

# Sets cmds (offered subcommands), flags (offered options), vflags (options that take a
# value) and args (accepted arguments) for a node of the command tree.
{fn}_node() {{
    cmds= flags= args=
    vflags=()
    case "$1" in
{node_cases}    esac
}}

{lookups}{fn}_complete() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} node={root_id} word i n skip=0 dashdash=0 vopt= vals
    local cmds flags args REPLY
    local -a vflags
    COMPREPLY=()
    for ((n = 1; n < COMP_CWORD; n++)); do
        word=${{COMP_WORDS[n]}}
{walk}    done
    # The value of an option: its values when it has a set of them, else left to the default
    # (file name) completion.
    if ((skip)); then
        {fn}_values "$vopt"
        if [[ -n $vals ]]; then mapfile -t COMPREPLY < <(compgen -W "$vals" -- "$cur"); fi
        return 0
    fi
    {fn}_node "$node"
    if ((dashdash)); then
        mapfile -t COMPREPLY < <(compgen -W "$args" -- "$cur")
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$cmds $args" -- "$cur")
    fi
}}

complete -o default -F {fn}_complete {name}
)",
      fmt::arg("name", root.Name()), fmt::arg("fn", fn),
      fmt::arg("root_id", ShQuote(nodes.front().id)), fmt::arg("node_cases", node_cases),
      fmt::arg("lookups", ShellLookups(fn, nodes)),
      fmt::arg("walk", fmt::format(fmt::runtime(kWalk), fmt::arg("fn", fn))));
}

// Uses the same nodes, lookups and walk as the bash script, but fills arrays of "name:description"
// for _describe. Counting starts at 2 because zsh arrays begin at 1 and words[1] is the program
// itself.
std::string GenZshCompletion(const Command& root) {
  const std::vector<Node> nodes = Nodes(root);
  const std::string fn = "__" + Ident(root.Name());
  auto described = [](std::string_view name, std::string_view help) {
    std::string escaped;
    for (char c : name) {
      // _describe splits at the first unescaped colon, so colons in the name need a backslash
      // while those in the help text do not: name "a:b" with help "x" becomes 'a\:b:x'.
      if (c == ':') escaped += '\\';
      escaped += c;
    }
    return ShQuote(help.empty() ? escaped : escaped + ":" + std::string(help));
  };
  std::string node_cases;
  for (const Node& n : nodes) {
    std::vector<std::string> cmds;
    for (const Command* c : n.offered) cmds.push_back(described(c->Name(), c->short_help()));
    std::vector<std::string> flags;
    for (const auto& o : n.options) {
      if (!o.hidden) flags.push_back(described(o.form, o.help));
    }
    std::vector<std::string> args;
    // Quoted one by one, as args is an array here; an argument containing a blank stays a single
    // candidate.
    for (const auto& a : n.cmd->valid_args()) args.push_back(ShQuote(a));
    node_cases += fmt::format(
        "        {})\n            cmds=({})\n            flags=({})\n            vflags=({})\n"
        "            args=({})\n            ;;\n",
        ShQuote(n.id), fmt::join(cmds, " "), fmt::join(flags, " "), Forms(n, true),
        fmt::join(args, " "));
  }
  // ret starts at 1 and becomes 0 once something matched, so files are offered only when commands
  // and arguments gave nothing. The closing test handles both ways of loading: autoloaded from
  // $fpath, the file body runs as the completion function itself and must call it; sourced, it
  // only registers it with compdef. Function names use name_id, while compdef needs the real
  // program name.
  return fmt::format(R"(#compdef {name}
# zsh completion for {name}
#
# To load it: source <({name} completion zsh), or save it as _{name} in a directory of $fpath.

# Sets cmds and flags ("name:description"), vflags (options that take a value) and args
# (accepted arguments) for a node of the command tree.
{fn}_node() {{
    cmds=()
    flags=()
    vflags=()
    args=()
    case "$1" in
{node_cases}    esac
}}

{lookups}_{name_id}() {{
    local node={root_id} word i n skip=0 dashdash=0 vopt= vals REPLY ret=1
    local -a cmds flags vflags args
    for ((n = 2; n < CURRENT; n++)); do
        word=${{words[n]}}
{walk}    done
    if ((skip)); then
        {fn}_values "$vopt"
        if [[ -n $vals ]]; then
            compadd -- ${{=vals}}
        else
            _files
        fi
        return
    fi
    {fn}_node "$node"
    if [[ ${{words[CURRENT]}} == -* ]] && ((!dashdash)); then
        _describe -t options 'option' flags && ret=0
    else
        if ((${{#cmds}} && !dashdash)); then _describe -t commands 'command' cmds && ret=0; fi
        if ((${{#args}})); then compadd -a args && ret=0; fi
        if ((ret)); then _files && ret=0; fi
    fi
    return ret
}}

if [[ $funcstack[1] == _{name_id} ]]; then
    _{name_id} "$@"
else
    compdef _{name_id} {name}
fi
)",
                     fmt::arg("name", root.Name()), fmt::arg("name_id", Ident(root.Name())),
                     fmt::arg("fn", fn), fmt::arg("root_id", ShQuote(nodes.front().id)),
                     fmt::arg("node_cases", node_cases),
                     fmt::arg("lookups", ShellLookups(fn, nodes)),
                     fmt::arg("walk", fmt::format(fmt::runtime(kWalk), fmt::arg("fn", fn))));
}

// Writes the node, child and value tables as hash literals inside the script block instead of
// shell case branches, and carries its own version of the walk, since kWalk is shell code.
std::string GenPowerShellCompletion(const Command& root) {
  const std::vector<Node> nodes = Nodes(root);
  // The @(...) form keeps an empty or one-item list an array: no items give @() and one gives
  // @('a').
  auto list = [](const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    for (const auto& i : items) quoted.push_back(PsQuote(i));
    return fmt::format("@({})", fmt::join(quoted, ", "));
  };
  std::string table;
  std::string links;
  for (const Node& n : nodes) {
    std::vector<std::string> cmds;
    for (const Command* c : n.offered) cmds.push_back(c->Name());
    std::vector<std::string> flags;
    std::vector<std::string> vflags;
    for (const auto& o : n.options) {
      // The same split as in Forms: hidden options are not offered, but their values are still
      // skipped.
      if (!o.hidden) flags.push_back(o.form);
      if (o.takes_value) vflags.push_back(o.form);
    }
    table += fmt::format("        {} = @{{ cmds = {}; flags = {}; vflags = {}; args = {} }}\n",
                         PsQuote(n.id), list(cmds), list(flags), list(vflags),
                         list(n.cmd->valid_args()));
    for (const auto& [word, child] : n.links) {
      // The script looks up "$node $word" as one string, so the key must have exactly one blank
      // between id and word.
      links += fmt::format("        {} = {}\n", PsQuote(n.id + " " + word), PsQuote(child));
    }
  }
  std::string values;
  for (const auto& [form, choices] : Choices(nodes)) {
    values += fmt::format("        {} = {}\n", PsQuote(form), list(choices));
  }
  // The walk ends at the first element that reaches the cursor. In "vozava config sh" with the
  // cursor at offset 16, "sh" ends at 16 and is left out, so the node is that of "config" and "sh"
  // only filters the candidates. Escaping the typed word makes wildcard characters in it match
  // literally.
  return fmt::format(R"(# powershell completion for {name}
#
# To load it: {name} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName {qname} -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)

    # Per command: offered subcommands, offered options, options that take a value, accepted
    # arguments.
    $nodes = @{{
{table}    }}
    # "<node> <word>" (a name or alias) to the node it leads to.
    $children = @{{
{links}    }}
    # The values of enumerated options.
    $values = @{{
{values}    }}

    $node = {root_id}
    $skip = $false
    $dashdash = $false
    $elements = $CommandAst.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {{
        # The word under the cursor is the one being completed.
        if ($elements[$i].Extent.EndOffset -ge $CursorPosition) {{ break }}
        $word = $elements[$i].Extent.Text
        if ($skip) {{ $skip = $false; continue }}
        if ($dashdash) {{ continue }}
        if ($word -eq '--') {{ $dashdash = $true; continue }}
        if ($word.StartsWith('-')) {{
            if (-not $word.Contains('=') -and $nodes[$node].vflags -contains $word) {{
                $skip = $true
                $vopt = $word
            }}
            continue
        }}
        $child = $children["$node $word"]
        if ($child) {{ $node = $child }}
    }}
    $info = $nodes[$node]
    if ($skip) {{
        # The value of an option: its values, else left to the default (path) completion.
        if (-not $values.ContainsKey($vopt)) {{ return }}
        $candidates = $values[$vopt]
    }} elseif ($dashdash) {{
        $candidates = $info.args
    }} elseif ($WordToComplete.StartsWith('-')) {{
        $candidates = $info.flags
    }} else {{
        $candidates = @($info.cmds) + @($info.args)
    }}
    $pattern = [System.Management.Automation.WildcardPattern]::Escape($WordToComplete) + '*'
    $candidates | Where-Object {{ $_ -like $pattern }} | ForEach-Object {{
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }}
}}
)",
                     fmt::arg("name", root.Name()), fmt::arg("qname", PsQuote(root.Name())),
                     fmt::arg("table", table), fmt::arg("links", links), fmt::arg("values", values),
                     fmt::arg("root_id", PsQuote(nodes.front().id)));
}

// Hangs the completion commands below the root. The references stay valid while further children
// are added, because a parent holds its children through unique_ptr.
void Frame::initCmpl() {
  Command& compl_cmd = root_->AddCommand("completion");
  compl_cmd.AddAlias("compl");
  compl_cmd.SetShort("Generate a completion script");
  compl_cmd.SetArgs(NoArgs());
  compl_cmd.SetSilenceUsage(true);
  // The empty action makes the command runnable; without one, executing it would print its help.
  compl_cmd.SetRunE([](Command&, const Args&) -> Result<void> { return {}; });
  completion_ = &compl_cmd;

  Command& bash = compl_cmd.AddCommand("bash");
  bash.SetShort("Generates bash completion script");
  bash.SetLong(
      "To load completion run\n\n. <(... generate completion bash)\n\nTo configure your bash "
      "shell to load completions for each session add to your bashrc\n\n# ~/.bashrc or "
      "~/.profile\n. <(... generate completion bash)\n");
  bash.SetArgs(ArbitraryArgs());
  // The script is built when the command runs, not here, so it also covers commands added to the
  // tree after this call. The action captures this and reads root_ then, so the frame must still
  // exist at that time. Extra arguments are accepted and ignored.
  bash.SetRunE([this](Command&, const Args&) { return WriteOut(GenBashCompletion(*root_)); });

  Command& zsh = compl_cmd.AddCommand("zsh");
  zsh.SetShort("Generates zsh completion script");
  zsh.SetArgs(ArbitraryArgs());
  zsh.SetRunE([this](Command&, const Args&) { return WriteOut(GenZshCompletion(*root_)); });

  Command& pwsh = compl_cmd.AddCommand("powershell");
  pwsh.SetShort("Generates powershell completion script");
  pwsh.SetArgs(ArbitraryArgs());
  pwsh.SetRunE([this](Command&, const Args&) { return WriteOut(GenPowerShellCompletion(*root_)); });
}

}  // namespace vozava::cli
