#!/usr/bin/env python3
"""Generates the parameter record code from codegen/parameter_definitions.

Usage: generate_parameters.py <parameter_definitions> <output directory>

Writes into <output directory>/parameters/generated/:
  parameter_groups.h       the three group structs with their defaults
  parameter_setter.cpp     odometry::Parameters::setFromParser and the sets
  command_line_options.h   CommandLineOptions and ParameterDefinition
  command_line_options.cpp the option defaults table, usage data and setter
  parameter_fields.h/.cpp  a field table for the tests (keys in plain text;
                           linked into test executables only)

Only the Python standard library is used. The generator refuses to write
anything when the definitions drift from the expected shape (counts per group
and kind, enumerations, deprecated keys, sets, options) or when a set names an
unknown member or a value of the wrong type.
"""

import hashlib
import json
import os
import re
import sys

# The salt of the key digests. ParameterParser::keyDigest uses the same
# string (through the generated parameters/generated/key_digest_salt.h).
# It is not a secret: it only keeps the plain keys out of the setter code.
SALT = "Q7mVx2RkT9bLw4NcZ"

EXPECTED_GROUPS = [("odometry", "OdometryParameters", 201),
                   ("tracker", "TrackerParameters", 131),
                   ("slam", "SlamParameters", 190)]
EXPECTED_KINDS = {"bool": 164, "int": 56, "unsigned": 64, "float": 112, "double": 99,
                  "string": 12, "list<int>": 1, "list<double>": 5, "list<string>": 1,
                  "enum": 8}
EXPECTED_ENUMS = 8
EXPECTED_DEPRECATED = 9
EXPECTED_SETS = 25
EXPECTED_ASSIGNMENTS = 176
EXPECTED_OPTIONS = 52
OPTION_KINDS = {"string", "bool", "int", "float", "double", "list<int>", "enum"}

CPP_TYPES = {"bool": "bool", "int": "int32_t", "unsigned": "uint32_t", "float": "float",
             "double": "double", "string": "std::string", "list<int>": "std::vector<int>",
             "list<double>": "std::vector<double>",
             "list<string>": "std::vector<std::string>", "enum": "int32_t"}
GETTER_TYPES = {"bool": "bool", "int": "int", "unsigned": "unsigned int", "float": "float",
                "double": "double", "string": "std::string", "list<int>": "std::vector<int>",
                "list<double>": "std::vector<double>",
                "list<string>": "std::vector<std::string>"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
ENUM_VALUE = re.compile(r"^[A-Z][A-Z0-9_]*$")
INT_TEXT = re.compile(r"^[+-]?[0-9]+$")
FLOAT_TEXT = re.compile(r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$")


class DefinitionError(Exception):
    pass


def fail(line_number, message):
    raise DefinitionError("parameter_definitions:%d: %s" % (line_number, message))


def digest(key):
    return hashlib.sha256((SALT + key).encode("utf-8")).digest()


def digest_literal(key):
    return "{" + ", ".join("0x%02x" % b for b in digest(key)) + "}"


class Member:
    def __init__(self, group, name, kind, default, enum_values, help_text, line):
        self.group = group
        self.name = name
        self.kind = kind
        self.default = default
        self.enum_values = enum_values
        self.help = help_text
        self.line = line


def split_enum_values(rest, line):
    """Splits '<default> {A B C}' into the default text and the value list."""
    match = re.match(r"^(\S+)\s+\{([A-Z0-9_ ]+)\}$", rest)
    if not match:
        fail(line, "an enum needs a default and {VALUES}")
    values = match.group(2).split()
    for value in values:
        if not ENUM_VALUE.match(value):
            fail(line, "bad enum value %s" % value)
    if len(set(values)) != len(values):
        fail(line, "repeated enum value")
    return match.group(1), values


def parse_scalar(kind, text, line):
    """Checks a constant of a scalar kind and returns its C++ literal."""
    if kind == "bool":
        if text not in ("true", "false"):
            fail(line, "not a boolean: %s" % text)
        return text
    if kind == "int":
        if not INT_TEXT.match(text) or not -2**31 <= int(text) < 2**31:
            fail(line, "not an int32: %s" % text)
        return str(int(text))
    if kind == "unsigned":
        if not INT_TEXT.match(text) or not 0 <= int(text) < 2**32:
            fail(line, "not a uint32: %s" % text)
        return str(int(text)) + "u"
    if kind in ("float", "double"):
        if not FLOAT_TEXT.match(text):
            fail(line, "not a number: %s" % text)
        literal = text
        if not re.search(r"[.eE]", literal):
            literal += ".0"
        if literal.startswith("."):
            literal = "0" + literal
        return literal + ("f" if kind == "float" else "")
    fail(line, "no scalar kind %s" % kind)


def cpp_string(text):
    return json.dumps(text, ensure_ascii=False)


def default_initializer(member):
    kind, text, line = member.kind, member.default, member.line
    if kind == "enum":
        if text not in member.enum_values:
            fail(line, "default %s is not a value of %s" % (text, member.name))
        return str(member.enum_values.index(text))
    if kind == "string":
        try:
            value = json.loads(text)
        except ValueError:
            fail(line, "string default must be a JSON string")
        if not isinstance(value, str):
            fail(line, "string default must be a JSON string")
        return cpp_string(value)
    if kind.startswith("list<"):
        try:
            values = json.loads(text)
        except ValueError:
            fail(line, "list default must be a JSON list")
        if not isinstance(values, list):
            fail(line, "list default must be a JSON list")
        element = kind[5:-1]
        if element == "string":
            if not all(isinstance(v, str) for v in values):
                fail(line, "list of strings expected")
            return "{" + ", ".join(cpp_string(v) for v in values) + "}"
        return "{" + ", ".join(parse_scalar("int" if element == "int" else "double",
                                            json.dumps(v), line) for v in values) + "}"
    return parse_scalar(kind, text, line)


def parse_definitions(path):
    groups = []  # (name, struct, [Member], [(position, deprecated key)])
    sets = []  # (name, [(member name, value text, line)])
    options = []  # dicts
    current_group = None
    current_set = None
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    for number, raw in enumerate(lines, 1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        words = text.split()
        if current_group is not None:
            if text == "end":
                groups.append(current_group)
                current_group = None
            elif words[0] == "deprecated":
                if len(words) != 2 or not IDENT.match(words[1]):
                    fail(number, "deprecated takes one key")
                current_group[3].append((len(current_group[2]), words[1]))
            else:
                match = re.match(r"^(\S+)\s+(\S+)\s+(.*?)\s+:\s+(.*)$", text)
                if not match:
                    fail(number, "expected '<key> <type> <default> : <help>'")
                name, kind, rest, help_text = match.groups()
                if not IDENT.match(name):
                    fail(number, "bad key %s" % name)
                if kind not in CPP_TYPES:
                    fail(number, "unknown type %s" % kind)
                enum_values = None
                if kind == "enum":
                    rest, enum_values = split_enum_values(rest, number)
                member = Member(current_group[0], name, kind, rest, enum_values, help_text,
                                number)
                member.initializer = default_initializer(member)
                current_group[2].append(member)
        elif current_set is not None:
            if text == "end":
                sets.append(current_set)
                current_set = None
            else:
                match = re.match(r"^(\w+)\s*=\s*(\S+)$", text)
                if not match:
                    fail(number, "expected '<key> = <value>'")
                current_set[1].append((match.group(1), match.group(2), number))
        elif words[0] == "group":
            if len(words) != 3:
                fail(number, "group takes a name and a struct name")
            current_group = (words[1], words[2], [], [])
        elif words[0] == "set":
            if len(words) != 2 or not re.match(r"^[a-z0-9]+(-[a-z0-9]+)*$", words[1]):
                fail(number, "a set name is lower-case words joined by hyphens")
            current_set = (words[1], [])
        elif words[0] == "option":
            match = re.match(r'^option\s+(\w+)\s+(\S+)\s+(\S+)\s+("(?:[^"\\]|\\.)*")'
                             r'(?:\s+\{([A-Z0-9_ ]+)\})?\s+:\s+(".*")$', text)
            if not match:
                fail(number, "malformed option")
            name, alias, kind, default_text, values, help_text = match.groups()
            if kind not in OPTION_KINDS:
                fail(number, "unknown option type %s" % kind)
            if (kind == "enum") != (values is not None):
                fail(number, "enum values belong to enum options only")
            options.append({"name": name, "alias": "" if alias == "-" else alias,
                            "kind": kind, "default": json.loads(default_text),
                            "values": values.split() if values else None,
                            "help": json.loads(help_text), "line": number})
        else:
            fail(number, "unexpected line")
    if current_group is not None or current_set is not None:
        fail(len(lines), "missing 'end'")
    return groups, sets, options


def check(groups, sets, options):
    """Refuses definitions that drift from the expected shape."""
    errors = []
    names = [(g[0], g[1], len(g[2])) for g in groups]
    if names != EXPECTED_GROUPS:
        errors.append("groups and member counts %s, expected %s" % (names, EXPECTED_GROUPS))
    members = [m for g in groups for m in g[2]]
    kinds = {}
    for m in members:
        kinds[m.kind] = kinds.get(m.kind, 0) + 1
    if kinds != EXPECTED_KINDS:
        errors.append("kind counts %s, expected %s" % (kinds, EXPECTED_KINDS))
    if sum(1 for m in members if m.kind == "enum") != EXPECTED_ENUMS:
        errors.append("expected %d enumerations" % EXPECTED_ENUMS)
    by_name = {}
    for m in members:
        if m.name in by_name:
            errors.append("member %s is defined twice" % m.name)
        by_name[m.name] = m
    if members and members[0].name != "parameterSets":
        errors.append("the first member must be parameterSets")
    deprecated = [key for g in groups for _, key in g[3]]
    if len(deprecated) != EXPECTED_DEPRECATED:
        errors.append("%d deprecated keys, expected %d" % (len(deprecated),
                                                          EXPECTED_DEPRECATED))
    if len(set(deprecated)) != len(deprecated) or set(deprecated) & set(by_name):
        errors.append("a deprecated key repeats or names a member")
    if len(sets) != EXPECTED_SETS:
        errors.append("%d sets, expected %d" % (len(sets), EXPECTED_SETS))
    set_names = [s[0] for s in sets]
    if len(set(set_names)) != len(set_names) or "none" in set_names:
        errors.append("set names must be unique and not 'none'")
    assignments = sum(len(s[1]) for s in sets)
    if assignments != EXPECTED_ASSIGNMENTS:
        errors.append("%d set assignments, expected %d" % (assignments,
                                                          EXPECTED_ASSIGNMENTS))
    for set_name, entries in sets:
        seen = set()
        for key, value, line in entries:
            member = by_name.get(key)
            if member is None:
                errors.append("line %d: set %s names unknown member %s" % (line, set_name, key))
                continue
            if key in seen:
                errors.append("line %d: set %s assigns %s twice" % (line, set_name, key))
            seen.add(key)
            if member.kind == "enum":
                if value not in member.enum_values:
                    errors.append("line %d: %s is not a value of %s" % (line, value, key))
            elif member.kind in ("string",) or member.kind.startswith("list<"):
                errors.append("line %d: sets assign no strings or lists (%s)" % (line, key))
            else:
                try:
                    parse_scalar(member.kind, value, line)
                except DefinitionError as error:
                    errors.append("line %d: set %s, %s: wrong value type (%s)"
                                  % (line, set_name, key, error))
    if len(options) != EXPECTED_OPTIONS:
        errors.append("%d options, expected %d" % (len(options), EXPECTED_OPTIONS))
    option_keys = [o["name"] for o in options] + [o["alias"] for o in options if o["alias"]]
    if len(set(option_keys)) != len(option_keys):
        errors.append("option names and aliases must be unique")
    if errors:
        raise DefinitionError("refusing to generate:\n  " + "\n  ".join(errors))


def set_constant(member, value):
    if member.kind == "enum":
        return str(member.enum_values.index(value))
    return parse_scalar(member.kind, value, 0)


def comment(text, indent):
    words = text.split()
    lines, current = [], ""
    for word in words:
        if current and len(current) + len(word) + 1 > 92 - indent:
            lines.append(current)
            current = word
        else:
            current = word if not current else current + " " + word
    if current:
        lines.append(current)
    return "".join(" " * indent + "// " + line + "\n" for line in lines)


HEADER_NOTE = ("// Generated by parameters/codegen/generate_parameters.py from\n"
               "// parameters/codegen/parameter_definitions. Do not edit.\n")


def emit_groups(groups):
    out = [HEADER_NOTE, "#ifndef ORVANDEL_PARAMETERS_GENERATED_PARAMETER_GROUPS_H_\n",
           "#define ORVANDEL_PARAMETERS_GENERATED_PARAMETER_GROUPS_H_\n\n",
           "#include <cstdint>\n#include <string>\n#include <vector>\n\n",
           "namespace odometry {\n\n"]
    for name, struct, members, _ in groups:
        out.append("// The `%s` group of odometry::Parameters.\n" % name)
        out.append("struct %s {\n" % struct)
        for m in members:
            help_text = m.help
            if m.kind == "enum":
                help_text += " Codes: " + ", ".join(
                    "%d %s" % (i, v) for i, v in enumerate(m.enum_values)) + "."
            out.append(comment(help_text, 2))
            out.append("  %s %s = %s;\n" % (CPP_TYPES[m.kind], m.name, m.initializer))
        out.append("};\n\n")
    out.append("// Codes of the enumeration members, in the order of their values.\n")
    out.append("namespace parameter_codes {\n")
    for _, _, members, _ in groups:
        for m in members:
            if m.kind == "enum":
                out.append("namespace %s {\n" % m.name)
                for i, v in enumerate(m.enum_values):
                    out.append("constexpr int32_t %s = %d;\n" % (v, i))
                out.append("}  // namespace %s\n" % m.name)
    out.append("}  // namespace parameter_codes\n\n")
    out.append("}  // namespace odometry\n\n#endif\n")
    return "".join(out)


def emit_setter(groups, sets):
    members = [m for g in groups for m in g[2]]
    by_name = {m.name: m for m in members}
    out = [HEADER_NOTE, '#include "parameters/parameters.h"\n',
           '#include "parameters/generated_setter_support.h"\n\n',
           "namespace odometry {\nnamespace {\n\n",
           "using parameters::Digest;\n\n",
           "// Salted digests of the keys, in declaration order.\n",
           "const Digest kKeys[%d] = {\n" % len(members)]
    for m in members:
        out.append("    %s,\n" % digest_literal(m.name))
    out.append("};\n\n")
    for m in members:
        if m.kind == "enum":
            out.append("const Digest kValues_%s[%d] = {\n" % (m.name, len(m.enum_values)))
            for v in m.enum_values:
                out.append("    %s,\n" % digest_literal(v))
            out.append("};\n")
    out.append("\n// Salted digests of the parameter-set names, in stored order.\n")
    out.append("const Digest kSetNames[%d] = {\n" % len(sets))
    for name, _ in sets:
        out.append("    %s,\n" % digest_literal(name))
    out.append("};\n\n")
    for index, (name, entries) in enumerate(sets):
        out.append("void applySet%d(Parameters &p) {\n" % index)
        for key, value, _ in entries:
            m = by_name[key]
            out.append("  p.%s.%s = %s;\n" % (m.group, key, set_constant(m, value)))
        out.append("}\n\n")
    out.append("void (*const kSetAppliers[%d])(Parameters &) = {\n" % len(sets))
    out.append("".join("    applySet%d,\n" % i for i in range(len(sets))))
    out.append("};\n\n}  // namespace\n\n")
    out.append("void Parameters::setFromParser(ParameterParser &parser) {\n")
    out.append("  parameters::applyParameterSets(parser, kSetNames, kSetAppliers, %d, *this);\n"
               % len(sets))
    index = 0
    for group, _, group_members, deprecated in groups:
        positions = {}
        for position, key in deprecated:
            positions.setdefault(position, []).append(key)
        for position, m in enumerate(group_members + [None]):
            for key in positions.get(position, []):
                out.append('  parser.warnDeprecated("%s", "");\n' % key)
            if m is None:
                continue
            field = "%s.%s" % (group, m.name)
            if m.kind == "enum":
                out.append("  parameters::setEnum(parser, kKeys[%d], kValues_%s, %d, %s);\n"
                           % (index, m.name, len(m.enum_values), field))
            else:
                out.append("  parameters::set(parser, kKeys[%d], %s);\n" % (index, field))
            index += 1
    out.append("}\n\n}  // namespace odometry\n")
    return "".join(out)


def emit_options_header(options):
    out = [HEADER_NOTE, "#ifndef ORVANDEL_PARAMETERS_GENERATED_COMMAND_LINE_OPTIONS_H_\n",
           "#define ORVANDEL_PARAMETERS_GENERATED_COMMAND_LINE_OPTIONS_H_\n\n",
           "#include <cstdint>\n#include <string>\n#include <vector>\n\n",
           "class ParameterParser;\n\n",
           "// One row of the option table: what the usage listing shows.\n",
           "struct ParameterDefinition {\n  std::string name;\n  std::string alias;\n",
           "  std::string defaultValue;\n  std::string help;\n};\n\n",
           "// The options of a run, in the order of the usage listing.\n",
           "struct CommandLineOptions {\n  CommandLineOptions();\n\n",
           "  // Sets every option given by name or alias; the alias is read second.\n",
           "  void setFromParser(ParameterParser &parser);\n\n"]
    for o in options:
        help_text = o["help"] or o["name"]
        if o["alias"]:
            help_text += " (alias -%s)" % o["alias"]
        if o["kind"] == "enum":
            help_text += " Codes: " + ", ".join(
                "%d %s" % (i, v) for i, v in enumerate(o["values"])) + "."
        out.append(comment(help_text, 2))
        out.append("  %s %s;\n" % (CPP_TYPES[o["kind"]], o["name"]))
    out.append("};\n\n")
    out.append("// The %d option rows, in order; read by the usage listing.\n" % len(options))
    out.append("extern const std::vector<ParameterDefinition> commandLineParameterDefinitions;\n")
    out.append("\n#endif\n")
    return "".join(out)


def option_default(o):
    kind, text, line = o["kind"], o["default"], o["line"]
    if kind == "string":
        return cpp_string(text)
    if kind == "enum":
        if text not in o["values"]:
            raise DefinitionError("line %d: default is not a value" % line)
        return str(o["values"].index(text))
    if kind == "list<int>":
        inner = text.strip("{}")
        return "{" + ", ".join(parse_scalar("int", v.strip(), line)
                               for v in inner.split(",") if v.strip()) + "}"
    return parse_scalar(kind, text, line)


def emit_options_source(options):
    out = [HEADER_NOTE, '#include "parameters/generated/command_line_options.h"\n\n',
           '#include "parameters/generated_setter_support.h"\n\n',
           "namespace {\n\nusing parameters::Digest;\n\n"]
    for o in options:
        if o["kind"] == "enum":
            out.append("const Digest kValues_%s[%d] = {\n" % (o["name"], len(o["values"])))
            for v in o["values"]:
                out.append("    %s,\n" % digest_literal(v))
            out.append("};\n")
    out.append("\n}  // namespace\n\n")
    out.append("const std::vector<ParameterDefinition> commandLineParameterDefinitions = {\n")
    for o in options:
        out.append("    {%s, %s, %s, %s},\n" % (cpp_string(o["name"]), cpp_string(o["alias"]),
                                                cpp_string(o["default"]), cpp_string(o["help"])))
    out.append("};\n\n")
    out.append("CommandLineOptions::CommandLineOptions()\n")
    out.append("".join("    %s %s(%s)\n" % (":" if i == 0 else ",", o["name"], option_default(o))
                       for i, o in enumerate(options)))
    out.append("{}\n\n")
    out.append("void CommandLineOptions::setFromParser(ParameterParser &parser) {\n")
    for o in options:
        for key in [o["name"]] + ([o["alias"]] if o["alias"] else []):
            d = digest_literal(key)
            if o["kind"] == "enum":
                out.append("  parameters::setEnum(parser, Digest%s, kValues_%s, %d, %s);\n"
                           % (d, o["name"], len(o["values"]), o["name"]))
            else:
                out.append("  parameters::set(parser, Digest%s, %s);\n" % (d, o["name"]))
    out.append("}\n")
    return "".join(out)


def emit_fields(groups):
    members = [m for g in groups for m in g[2]]
    header = [HEADER_NOTE, "#ifndef ORVANDEL_PARAMETERS_GENERATED_PARAMETER_FIELDS_H_\n",
              "#define ORVANDEL_PARAMETERS_GENERATED_PARAMETER_FIELDS_H_\n\n",
              "#include <string>\n#include <vector>\n\n",
              '#include "parameters/parameters.h"\n\n',
              "namespace parameters_test {\n\n",
              "enum class FieldKind { BOOL, INT, UNSIGNED, FLOAT, DOUBLE, STRING, INT_LIST,\n",
              "                       DOUBLE_LIST, STRING_LIST, ENUM };\n\n",
              "// One member of the record, addressed in a given record instance.\n",
              "struct Field {\n  std::string key;\n  std::string group;\n  FieldKind kind;\n",
              "  std::vector<std::string> enumValues;\n  void *address;\n};\n\n",
              "// The %d group members in declaration order, pointing into `p`.\n" % len(members),
              "std::vector<Field> describeFields(odometry::Parameters &p);\n\n",
              "// The deprecated keys in declaration order.\n",
              "std::vector<std::string> deprecatedKeys();\n\n",
              "}  // namespace parameters_test\n\n#endif\n"]
    kinds = {"bool": "BOOL", "int": "INT", "unsigned": "UNSIGNED", "float": "FLOAT",
             "double": "DOUBLE", "string": "STRING", "list<int>": "INT_LIST",
             "list<double>": "DOUBLE_LIST", "list<string>": "STRING_LIST", "enum": "ENUM"}
    source = [HEADER_NOTE, '#include "parameters/generated/parameter_fields.h"\n\n',
              "namespace parameters_test {\n\n",
              "std::vector<Field> describeFields(odometry::Parameters &p) {\n",
              "  std::vector<Field> fields;\n  fields.reserve(%d);\n" % len(members)]
    for m in members:
        values = "{" + ", ".join('"%s"' % v for v in (m.enum_values or [])) + "}"
        source.append('  fields.push_back({"%s", "%s", FieldKind::%s, %s, &p.%s.%s});\n'
                      % (m.name, m.group, kinds[m.kind], values, m.group, m.name))
    source.append("  return fields;\n}\n\n")
    source.append("std::vector<std::string> deprecatedKeys() {\n  return {")
    source.append(", ".join('"%s"' % key for g in groups for _, key in g[3]))
    source.append("};\n}\n\n}  // namespace parameters_test\n")
    return "".join(header), "".join(source)


def emit_salt():
    return (HEADER_NOTE + "#ifndef ORVANDEL_PARAMETERS_GENERATED_KEY_DIGEST_SALT_H_\n"
            "#define ORVANDEL_PARAMETERS_GENERATED_KEY_DIGEST_SALT_H_\n\n"
            "namespace parameters {\n\n"
            "// Prefix hashed before every key. Fixed; not a secret.\n"
            'constexpr char kKeyDigestSalt[] = "%s";\n\n'
            "}  // namespace parameters\n\n#endif\n" % SALT)


def write(path, text):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    if len(SALT) != 17 or not SALT.isalnum() or not SALT.isascii():
        sys.stderr.write("the salt must be 17 ASCII letters and digits\n")
        return 1
    try:
        groups, sets, options = parse_definitions(argv[1])
        check(groups, sets, options)
        fields_header, fields_source = emit_fields(groups)
        outputs = {
            "key_digest_salt.h": emit_salt(),
            "parameter_groups.h": emit_groups(groups),
            "parameter_setter.cpp": emit_setter(groups, sets),
            "command_line_options.h": emit_options_header(options),
            "command_line_options.cpp": emit_options_source(options),
            "parameter_fields.h": fields_header,
            "parameter_fields.cpp": fields_source,
        }
    except DefinitionError as error:
        sys.stderr.write("generate_parameters.py: %s\n" % error)
        return 1
    directory = os.path.join(argv[2], "parameters", "generated")
    os.makedirs(directory, exist_ok=True)
    for name, text in outputs.items():
        write(os.path.join(directory, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
