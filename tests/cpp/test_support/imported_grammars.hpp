// Real grammars written out in full (no %import), shared by the importer
// tests and the tests that compile them: a Lark JSON grammar, a Lark
// SQL-like grammar, an EBNF arithmetic grammar and an EBNF JSON grammar.
#pragma once

namespace zorvane::testing {

// JSON with the usual Lark layout: inlined `?value`, aliases, `%ignore WS`.
inline constexpr const char* kLarkJson = R"LARK(
?start: value
?value: object
      | array
      | string
      | SIGNED_NUMBER      -> number
      | "true"             -> true
      | "false"            -> false
      | "null"             -> null
array  : "[" [value ("," value)*] "]"
object : "{" [pair ("," pair)*] "}"
pair   : string ":" value
string : ESCAPED_STRING
ESCAPED_STRING: "\"" _STRING_ESC_INNER "\""
_STRING_ESC_INNER: /([^"\\]|\\["\\\/bfnrt]|\\u[0-9a-fA-F]{4})*/
SIGNED_NUMBER: ["+"|"-"] NUMBER
NUMBER: INT ["." INT] [("e"|"E") ["+"|"-"] INT]
INT: DIGIT+
DIGIT: "0".."9"
WS: /[ \t\f\r\n]/+
%ignore WS
)LARK";

// Two statement kinds with keywords, operators and quoted strings.
inline constexpr const char* kLarkSql = R"LARK(
start: statement (";" statement)* [";"]
?statement: select | insert
select: "SELECT" columns "FROM" NAME [where] [order]
columns: "*" | NAME ("," NAME)*
where: "WHERE" condition
condition: comparison (("AND" | "OR") comparison)*
comparison: operand OP operand
?operand: NAME | NUMBER | STRING
order: "ORDER" "BY" NAME ["ASC" | "DESC"]
insert: "INSERT" "INTO" NAME "(" NAME ("," NAME)* ")" "VALUES" "(" operand ("," operand)* ")"
OP: "=" | "<" | ">" | "<=" | ">=" | "<>"
NAME: /[a-z_][a-z0-9_]*/
NUMBER: /[0-9]+/
STRING: "'" /[^']*/ "'"
%ignore " "
)LARK";

// Expressions over numbers with the usual precedence; no whitespace.
inline constexpr const char* kEbnfArithmetic = R"EBNF(
expr ::= term (("+" | "-") term)*
term ::= factor (("*" | "/") factor)*
factor ::= NUMBER | "(" expr ")" | "-" factor
NUMBER ::= [0-9]+ ("." [0-9]+)?
)EBNF";

// JSON with explicit whitespace rules, start `value`.
inline constexpr const char* kEbnfJson = R"EBNF(
value ::= WS (object | array | STRING | NUMBER | "true" | "false" | "null") WS
object ::= "{" WS (member (WS "," WS member)*)? WS "}"
member ::= STRING WS ":" value
array ::= "[" WS (value ("," value)*)? WS "]"
STRING ::= "\"" ([^"\\] | "\\" ["\\/bfnrt] | "\\u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F])* "\""
NUMBER ::= "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+-]? [0-9]+)?
WS ::= [ \t\n\r]*
)EBNF";

}  // namespace zorvane::testing
