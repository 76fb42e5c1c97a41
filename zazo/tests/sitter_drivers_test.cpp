/*
 * Runs the Go, TypeScript and Python drivers over tables of small three-way merges and compares
 * the outcome with an exact text, or with no value where the driver must refuse. check_cases makes
 * a driver per row, and a merged text must also pass parse_strict under the language's grammar. A
 * separate test covers the shared parts: the limits of parse_strict, and how the splitter hands
 * out comments and blank space between items.
 */
#include <gtest/gtest.h>

#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/sitter.hpp"

namespace halvorix::zazo_sitter_drivers_test {

using namespace halvorix::zazo;

struct Case {
  std::string name, base, ours, theirs;
  std::optional<std::string> want;
};

// Takes ownership of the driver, which ends with the call. Passing false for with_base leaves the
// base unset rather than empty.
std::optional<std::string> run_driver(std::unique_ptr<const MergeDriver> driver, const std::string& path,
                                      const Case& c, bool with_base = true) {
  MergeInput in{path, c.ours, c.theirs, std::nullopt};
  if (with_base) in.base = c.base;
  return driver->merge(in);
}

// Takes a factory rather than a driver, since run_driver uses up the one it is given and no row
// can then depend on an earlier one.
void check_cases(std::unique_ptr<const MergeDriver> (*make)(), const std::string& path, Grammar grammar,
                 const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = run_driver(make(), path, c);
    EXPECT_EQ(got, c.want) << c.name;
    if (got) {
      EXPECT_TRUE(parse_strict(grammar, *got)) << c.name;
    }
  }
}

// parse_strict refuses a tree deeper than 256 levels, carriage returns and syntax errors. JSX is
// accepted under the tsx grammar and is a syntax error under the typescript one.
TEST(SitterParse, StrictChecks) {
  auto nested = [](int levels) {
    // A Python expression statement of parenthesised names: the module, the
    // statement and the innermost name give three levels, every pair of
    // parentheses one more.
    std::string s;
    // For 256 levels this writes 253 pairs of parentheses, the other three levels being the fixed
    // ones.
    for (int i = 0; i < levels - 3; ++i) s += "(";
    s += "x";
    for (int i = 0; i < levels - 3; ++i) s += ")";
    return s + "\n";
  };
  auto depth = [](TSNode root) {
    int most = 0;
    // Counts the root as level 1 and visits all children, so the figure is the number of nodes on
    // the longest path down. The lambda calls itself, which is why it is held in a std::function.
    std::function<void(TSNode, int)> walk = [&](TSNode n, int level) {
      most = std::max(most, level);
      for (TSNode c : all_children(n)) walk(c, level + 1);
    };
    walk(root, 1);
    return most;
  };
  // Measures the real depth first, so the edge below does not rest on the three-level estimate. If
  // nested(256) turned out 257 deep, extra would be -1 and the two checks would use nested(255)
  // and nested(256).
  auto tree = parse_clean(Grammar::python, nested(256));
  ASSERT_TRUE(tree);
  int levels = depth(tree->root());
  // Find the text that is exactly 256 and 257 levels deep.
  int extra = 256 - levels;
  EXPECT_TRUE(parse_strict(Grammar::python, nested(256 + extra)));
  EXPECT_FALSE(parse_strict(Grammar::python, nested(257 + extra)));
  EXPECT_FALSE(parse_strict(Grammar::python, "x = 1\r\n"));
  EXPECT_FALSE(parse_strict(Grammar::typescript, "let x = ;\n"));
  EXPECT_TRUE(parse_strict(Grammar::tsx, "const a = <div>{x}</div>;\n"));
  EXPECT_FALSE(parse_strict(Grammar::typescript, "const a = <div>{x}</div>;\n"));
  // Runs of spaces, tabs and newlines become one space, and both ends are trimmed.
  EXPECT_EQ(squash_spaces("  a \t b\n c  "), "a b c");

  // A comment on the row where an item ends belongs to it; one on the next
  // row to the text in front of the next item. Comments are never items.
  SitterSplitter ts(Grammar::typescript, [](TSNode node, std::string_view text) -> std::optional<ItemSpan> {
    // Makes a statement an item and uses its own text as the key, which is enough to look at how
    // the text is cut.
    return plain_span(node, std::string(node_text(node, text)));
  });
  auto split = ts.split("a(); // same row\n// next row\nb();\n// only a comment\n");
  ASSERT_TRUE(split);
  ASSERT_EQ(split->list.items.size(), 2u);
  EXPECT_EQ(split->list.items[0].text, "a(); // same row");
  // What stands between two items goes in front of the later one, and what follows the last item
  // becomes the tail. Nothing is lost: the two items and the tail joined together give the input
  // again.
  EXPECT_EQ(split->list.items[1].text, "\n// next row\nb();");
  EXPECT_EQ(split->list.tail, "\n// only a comment\n");
  // Both layers are peeled off, first the double quotes and then the single ones.
  EXPECT_EQ(strip_quotes("\"'a'\"", "\"'"), "a");
}

// Where order carries meaning the driver refuses to choose one. A constant's place in its group
// sets iota, so two constants added at one place are refused, while variables and struct fields
// are joined with the target's first. Grouped imports are sorted by path; single import lines keep
// target before change.
TEST(GoDriver, SettlesByDeclarations) {
  const std::string pkg = "package main\n\n";
  // A method keeps its identity when its receiver turns from Server into *Server, so that edit
  // joins the other side's body edit; the unchanged a() and blank line keep the two apart. In the
  // keyed literal, Port changed on one side and Debug added on the other merge by key. Positional
  // elements have no key, so adding "z" in front and "c" behind is refused although the places
  // differ.
  std::vector<Case> cases{
      {"two functions added at the end", pkg + "func a() {}\n", pkg + "func a() {}\n\nfunc b() {}\n",
       pkg + "func a() {}\n\nfunc c() {}\n", pkg + "func a() {}\n\nfunc b() {}\n\nfunc c() {}\n"},
      {"imports in one group sort by path", pkg + "import (\n\t\"fmt\"\n)\n",
       pkg + "import (\n\t\"fmt\"\n\t\"os\"\n\t\"zz\"\n)\n", pkg + "import (\n\t\"fmt\"\n\t\"io\"\n)\n",
       pkg + "import (\n\t\"fmt\"\n\t\"io\"\n\t\"os\"\n\t\"zz\"\n)\n"},
      {"single imports keep their order", pkg + "import \"fmt\"\n", pkg + "import \"fmt\"\nimport \"os\"\n",
       pkg + "import \"fmt\"\nimport \"io\"\n", pkg + "import \"fmt\"\nimport \"os\"\nimport \"io\"\n"},
      {"constants added at one place", pkg + "const (\n\tA = 1\n)\n", pkg + "const (\n\tA = 1\n\tB = 2\n)\n",
       pkg + "const (\n\tA = 1\n\tC = 3\n)\n", std::nullopt},
      {"variables added at one place", pkg + "var (\n\ta = 1\n)\n", pkg + "var (\n\ta = 1\n\tb = 2\n)\n",
       pkg + "var (\n\ta = 1\n\tc = 3\n)\n", pkg + "var (\n\ta = 1\n\tb = 2\n\tc = 3\n)\n"},
      {"struct fields", pkg + "type T struct {\n\tA int\n}\n", pkg + "type T struct {\n\tA int\n\tB int\n}\n",
       pkg + "type T struct {\n\tA int\n\tC string\n}\n", pkg + "type T struct {\n\tA int\n\tB int\n\tC string\n}\n"},
      {"receiver made a pointer and body edited",
       pkg + "func (s Server) Run() {\n\ta()\n\n\tb()\n}\n", pkg + "func (s *Server) Run() {\n\ta()\n\n\tb()\n}\n",
       pkg + "func (s Server) Run() {\n\ta()\n\n\tc()\n}\n", pkg + "func (s *Server) Run() {\n\ta()\n\n\tc()\n}\n"},
      {"keyed literal merged by keys", pkg + "func f() {\n\tcfg := Config{Name: \"a\", Port: 1}\n\t_ = cfg\n}\n",
       pkg + "func f() {\n\tcfg := Config{Name: \"a\", Port: 1, Debug: true}\n\t_ = cfg\n}\n",
       pkg + "func f() {\n\tcfg := Config{Name: \"a\", Port: 2}\n\t_ = cfg\n}\n",
       pkg + "func f() {\n\tcfg := Config{Name: \"a\", Port: 2, Debug: true}\n\t_ = cfg\n}\n"},
      {"positional literal is not merged by elements", pkg + "var x = []string{\"a\", \"b\"}\n",
       pkg + "var x = []string{\"a\", \"b\", \"c\"}\n", pkg + "var x = []string{\"z\", \"a\", \"b\"}\n", std::nullopt},
      {"a version that does not parse", pkg + "func a() {}\n", pkg + "func a() {\n", pkg + "func a() {}\nfunc c() {}\n",
       std::nullopt},
  };
  check_cases(make_go_driver, "main.go", Grammar::go, cases);
  // The first row merges with its base. Without one there is no telling an addition from a
  // deletion, so the same two versions are refused.
  EXPECT_EQ(run_driver(make_go_driver(), "main.go", cases[0], false), std::nullopt);
}

}  // namespace halvorix::zazo_sitter_drivers_test

namespace halvorix::zazo_sitter_drivers_test {

// Calls are judged by whether they have something to be named by. Two it blocks with different
// titles are separate items and are both kept, while setup() and reset() added at one place are
// refused because their order could matter. The same setup() added on both sides is kept once. A
// getter and a setter of one name are different members.
TEST(TsDriver, SettlesByStatementsAndMembers) {
  // A quoted property "a" and a bare a are one property, so changing it to 2 and to 3 is a
  // conflict. Adding export touches the line right above the edited a(), and neighbouring edits
  // are refused. An error in const k refuses the whole file, though neither side's new function is
  // near it.
  std::vector<Case> cases{
      {"two functions added at the end", "function a() {}\n", "function a() {}\n\nfunction b() {}\n",
       "function a() {}\n\nfunction c() {}\n", "function a() {}\n\nfunction b() {}\n\nfunction c() {}\n"},
      {"names added to one import", "import {a} from \"./m\";\n", "import {a, b} from \"./m\";\n",
       "import {a, c} from \"./m\";\n", "import {a, b, c} from \"./m\";\n"},
      {"imports added on both sides", "import {a} from \"./a\";\n\nrun();\n",
       "import {a} from \"./a\";\nimport {b} from \"./b\";\n\nrun();\n",
       "import {a} from \"./a\";\nimport {c} from \"./c\";\n\nrun();\n",
       "import {a} from \"./a\";\nimport {b} from \"./b\";\nimport {c} from \"./c\";\n\nrun();\n"},
      {"methods added to one class", "class C {\n  a() {}\n}\n", "class C {\n  a() {}\n  b() {}\n}\n",
       "class C {\n  a() {}\n  c() {}\n}\n", "class C {\n  a() {}\n  b() {}\n  c() {}\n}\n"},
      {"a getter and a setter", "class C {\n  x = 1;\n}\n", "class C {\n  x = 1;\n  get v() { return 1; }\n}\n",
       "class C {\n  x = 1;\n  set v(n) {}\n}\n", "class C {\n  x = 1;\n  get v() { return 1; }\n  set v(n) {}\n}\n"},
      {"properties of an exported object", "export const config = {\n  a: 1,\n};\n",
       "export const config = {\n  a: 1,\n  b: 2,\n};\n", "export const config = {\n  a: 1,\n  c: 3,\n};\n",
       "export const config = {\n  a: 1,\n  b: 2,\n  c: 3,\n};\n"},
      {"one property changed on both sides", "export const config = {a: 1};\n", "export const config = {a: 2};\n",
       "export const config = {\"a\": 3};\n", std::nullopt},
      {"tests added in one describe block", "describe(\"p\", () => {\n  it(\"a\", () => {});\n});\n",
       "describe(\"p\", () => {\n  it(\"a\", () => {});\n  it(\"b\", () => {});\n});\n",
       "describe(\"p\", () => {\n  it(\"a\", () => {});\n  it(\"c\", () => {});\n});\n",
       "describe(\"p\", () => {\n  it(\"a\", () => {});\n  it(\"b\", () => {});\n  it(\"c\", () => {});\n});\n"},
      {"bare statements at one place", "init();\n", "init();\nsetup();\n", "init();\nreset();\n", std::nullopt},
      {"the same bare statement", "init();\n", "init();\nsetup();\n", "init();\nsetup();\n", "init();\nsetup();\n"},
      {"export added to an edited function", "function f() {\n  a();\n}\n", "export function f() {\n  a();\n}\n",
       "function f() {\n  b();\n}\n", std::nullopt},
      {"a syntax error far away", "function a() {}\nconst k = 1;\n", "function a() {}\nfunction b() {}\nconst k = 1;\n",
       "function a() {}\nfunction c() {}\nconst k = ;\n", std::nullopt},
      {"namespace members", "namespace N {\n  export const a = 1;\n}\n",
       "namespace N {\n  export const a = 1;\n  export const b = 2;\n}\n",
       "namespace N {\n  export const a = 1;\n  export const c = 3;\n}\n",
       "namespace N {\n  export const a = 1;\n  export const b = 2;\n  export const c = 3;\n}\n"},
  };
  check_cases(make_ts_driver, "src/app.ts", Grammar::typescript, cases);
  // JSX in a .js file, read with the TSX grammar.
  Case jsx{"jsx", "const A = () => <div/>;\n", "const A = () => <div/>;\nconst B = () => <p/>;\n",
           "const A = () => <div/>;\nconst C = () => <b/>;\n",
           "const A = () => <div/>;\nconst B = () => <p/>;\nconst C = () => <b/>;\n"};
  // The path picks the grammar: under .js the JSX parses and the two components merge.
  EXPECT_EQ(run_driver(make_ts_driver(), "web/a.js", jsx), jsx.want);
  // The same three texts under .ts do not parse, so nothing is merged.
  EXPECT_EQ(run_driver(make_ts_driver(), "web/a.ts", jsx), std::nullopt);
  EXPECT_EQ(run_driver(make_ts_driver(), "web/a.ts", cases[0], false), std::nullopt);
}

}  // namespace halvorix::zazo_sitter_drivers_test

namespace halvorix::zazo_sitter_drivers_test {

// Names added to one from-import are joined with the target's first and are not sorted: sep comes
// before join. A call is an item of its own when it starts with a string, so register("a", f) and
// register("b", g) are both kept, while main() and run() at one place are refused.
TEST(PythonDriver, SettlesByStatementsAndMembers) {
  // The added decorator and the edited c() belong to one function and merge because unchanged
  // lines lie between them. A file of comments alone has no statements, yet edits to its two
  // comments still merge across the blank line. A comment above b goes with b, so rewording it
  // does not clash with c added after b. Added dictionary keys keep the quotes they were written
  // with.
  std::vector<Case> cases{
      {"two functions added at the end", "def a():\n    pass\n", "def a():\n    pass\n\n\ndef b():\n    pass\n",
       "def a():\n    pass\n\n\ndef c():\n    pass\n", "def a():\n    pass\n\n\ndef b():\n    pass\n\n\ndef c():\n    pass\n"},
      {"methods added to one class", "class C:\n    def a(self):\n        pass\n",
       "class C:\n    def a(self):\n        pass\n\n    def b(self):\n        pass\n",
       "class C:\n    def a(self):\n        pass\n\n    def c(self):\n        pass\n",
       "class C:\n    def a(self):\n        pass\n\n    def b(self):\n        pass\n\n    def c(self):\n        pass\n"},
      {"names added to one from-import", "from os import path\n", "from os import path, sep\n",
       "from os import path, join\n", "from os import path, sep, join\n"},
      {"names in parentheses", "from os import (path)\n", "from os import (path, sep)\n", "from os import (path, join)\n",
       "from os import (path, sep, join)\n"},
      {"imports added on both sides", "import os\n\nx = 1\n", "import os\nimport re\n\nx = 1\n",
       "import os\nimport sys\n\nx = 1\n", "import os\nimport re\nimport sys\n\nx = 1\n"},
      {"keys added to one dictionary", "SETTINGS = {\n    \"a\": 1,\n}\n", "SETTINGS = {\n    \"a\": 1,\n    \"b\": 2,\n}\n",
       "SETTINGS = {\n    \"a\": 1,\n    'c': 3,\n}\n", "SETTINGS = {\n    \"a\": 1,\n    \"b\": 2,\n    'c': 3,\n}\n"},
      {"bare calls at one place", "x = 1\n", "x = 1\nmain()\n", "x = 1\nrun()\n", std::nullopt},
      {"calls with a leading string", "x = 1\n", "x = 1\nregister(\"a\", f)\n", "x = 1\nregister(\"b\", g)\n",
       "x = 1\nregister(\"a\", f)\nregister(\"b\", g)\n"},
      {"a decorator added and the body edited", "def f():\n    a()\n\n    b()\n", "@cache\ndef f():\n    a()\n\n    b()\n",
       "def f():\n    a()\n\n    c()\n", "@cache\ndef f():\n    a()\n\n    c()\n"},
      {"one assignment changed on both sides", "x = 1\n", "x = 2\n", "x = 3\n", std::nullopt},
      {"the docstring changed on both sides", "\"\"\"Doc.\"\"\"\nx = 1\n", "\"\"\"Doc A.\"\"\"\nx = 1\n",
       "\"\"\"Doc B.\"\"\"\nx = 1\n", std::nullopt},
      {"carriage returns", "x = 1\r\n", "x = 1\r\ny = 2\r\n", "x = 1\r\nz = 3\r\n", std::nullopt},
      {"only comments", "# a\n\n# b\n", "# a changed\n\n# b\n", "# a\n\n# b changed\n", "# a changed\n\n# b changed\n"},
      {"a comment edited between functions", "def a():\n    pass\n\n# about b\ndef b():\n    pass\n",
       "def a():\n    pass\n\n# about b, better\ndef b():\n    pass\n",
       "def a():\n    pass\n\n# about b\ndef b():\n    pass\n\ndef c():\n    pass\n",
       "def a():\n    pass\n\n# about b, better\ndef b():\n    pass\n\ndef c():\n    pass\n"},
  };
  // The comparison is byte for byte, so indentation and blank lines count too: in the first row c
  // must bring along the two blank lines that stood before it in the change's version.
  check_cases(make_python_driver, "tool.py", Grammar::python, cases);
}

}  // namespace halvorix::zazo_sitter_drivers_test
