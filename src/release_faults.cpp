// What differs between the jsoncons releases the package builds against,
// and the expressions some of them cannot evaluate safely.
//
// jsoncons before 1.0 keeps the values an evaluation makes (lists, hashes,
// function results) in a pool that is freed in the order the values were
// made, and its objects store their members as pointers to other values. When
// an object is freed it looks through the members it points to, so an object
// that points to a value made before it reads freed memory. That happens when
// a hash selects from a value the evaluation made (`{a: a}.{k: @}`,
// `[l][0].{k: @}`), and when a function copies a hash whose members are such
// values (`to_array({k: *.n})`, `merge({k: length(@)})`). From 1.0 to 1.4,
// comparing an integer beyond 64 bits with a string aborts the process.
// jsoncons 1.9 misreads the key of max_by() and min_by() when it is an item
// of an array the evaluation made (`max_by([], &@)`). Each release refuses
// what it cannot evaluate, before evaluating it; the checks err on the side
// of refusing.
#include <string>

#include <jsoncons/json.hpp>
#include <jsoncons_ext/jmespath/jmespath.hpp>

#include "expression.h"

namespace vellomar {
namespace {

constexpr bool release_below(int major, int minor, int patch) {
  return JSONCONS_VERSION_MAJOR != major   ? JSONCONS_VERSION_MAJOR < major
         : JSONCONS_VERSION_MINOR != minor ? JSONCONS_VERSION_MINOR < minor
                                           : JSONCONS_VERSION_PATCH < patch;
}

// What an evaluation may hand on from a node, relative to the node's input.
// A value's storage is where it lives; an item of a made array lives in
// that array's storage and points to a value elsewhere, its target.
struct flow {
  bool made = false;        // its storage may be, or lie inside, a value the evaluation made
  bool target = false;      // so may the storage of what it points to (itself, if nothing)
  bool object = false;      // and what it points to may then be an object
  bool items = false;       // so may the storage of what its items and members point to
  unsigned below = 0;       // bit k: so may the storage k + 1 levels further down (their items' targets, ...)
  bool items_object = false;  // what is reached through its items and members may be an object in made storage
  bool borrowed = false;    // may be the input or part of it, not a new value
  bool borrowed_null = false;  // where it is the input or part of it, it is a null
  bool borrowed_made = false;  // may be, or point on to, a part of the input that lives in made storage
  bool inner_made = false;     // may hold items that point to such parts
  bool inner = false;       // may hold items that point into the input
  bool fragile = false;     // may hold an object whose members point to made values
  bool reference = false;   // may be a pointer to another value (an item of a made array)
  bool holds_hash = false;  // may be, or hold, a hash the evaluation made
};

flow any_of(const flow& a, const flow& b) {
  flow out;
  out.made = a.made || b.made;
  out.target = a.target || b.target;
  out.object = a.object || b.object;
  out.items_object = a.items_object || b.items_object;
  out.items = a.items || b.items;
  out.below = a.below | b.below;
  out.borrowed = a.borrowed || b.borrowed;
  out.borrowed_null = (!a.borrowed || a.borrowed_null) && (!b.borrowed || b.borrowed_null);
  out.borrowed_made = a.borrowed_made || b.borrowed_made;
  out.inner_made = a.inner_made || b.inner_made;
  out.inner = a.inner || b.inner;
  out.fragile = a.fragile || b.fragile;
  out.reference = a.reference || b.reference;
  out.holds_hash = a.holds_hash || b.holds_hash;
  return out;
}

// How many levels below `items` the model tells apart, so that a value
// reached through pairs and lists the expression made is still known to be
// the input's; whatever lies deeper counts as the deepest.
constexpr unsigned levels_below = 8;
constexpr unsigned deepest = 1u << (levels_below - 1);
constexpr unsigned every_level_below = (deepest << 1) - 1;

// The levels below the items of a value that holds `value`.
unsigned one_level_down(const flow& value) {
  return ((value.below << 1) | (value.items ? 1u : 0u) | (value.below & deepest)) & every_level_below;
}

// The levels below the items of a part of a value.
unsigned one_level_up(unsigned below) { return (below >> 1) | (below & deepest); }

// A new array, or object, holding what `parts` hand on.
flow made_from(const flow& parts, bool object = false) {
  flow out;
  out.made = out.target = true;
  out.object = object;
  out.items_object = parts.object || parts.items_object;
  out.items = parts.made || parts.target;
  out.below = one_level_down(parts);
  out.inner = parts.borrowed || parts.inner;
  out.inner_made = parts.borrowed_made || parts.inner_made;
  out.fragile = parts.fragile;
  out.holds_hash = parts.holds_hash;
  return out;
}

// Whether a value may be a part of the input that has parts of its own
// (the parts of a null are the library's null).
bool borrows_parts(const flow& value) { return value.borrowed && !value.borrowed_null; }

// Whether a value may be, hold or point on to a part of the input that
// lives in made storage.
bool reaches_made_input(const flow& value) { return value.borrowed_made || value.inner_made; }

// What is reached through a value: a member of an object, an item of an
// array, living where the value points: in the input's made storage where
// the value is the input's, or a pointer held by a new value.
flow part_of(const flow& value) {
  flow out = value;
  out.made = value.target;
  out.target = value.items;
  out.items = (value.below & 1u) != 0;
  out.below = one_level_up(value.below);
  out.object = value.items_object;
  out.items_object = value.items_object;
  out.borrowed = true;
  out.borrowed_null = false;
  out.borrowed_made = (borrows_parts(value) && value.target) || value.inner_made;
  return out;
}

// Functions whose result is never an array or an object.
bool gives_scalar(const std::string& function) {
  const function_signature* f = find_function(function, true);
  return f != nullptr && (f->scalar_result || function == "to_string" || function == "join" ||
                          function == "max" || function == "min");
}

bool always_makes_new_value(const std::string& function) {
  return function == "keys" || function == "values" || function == "reverse" || function == "map";
}

bool copies_argument(const std::string& function) {
  const function_signature* f = find_function(function, true);
  return f != nullptr && f->copies;
}

// From 1.0 to 1.4, comparing an integer beyond 64 bits with a string (for
// equality, or to sort) throws out of a function that must not throw, and
// the process aborts.
const bool aborts_on_big_integer_equality = !release_below(1, 0, 0) && release_below(1, 5, 0);
// Releases before 1.0 free made values in the order they were made.
const bool frees_in_order = release_below(1, 0, 0);
// Before 1.0 (measured on 0.168.1), `!`, comparisons, contains(),
// starts_with() and ends_with() give true, false or null as values the
// library keeps for the whole process, never made or freed.
const bool gives_lasting_booleans = release_below(1, 0, 0);
bool gives_lasting_boolean(const std::string& function) {
  return gives_lasting_booleans && (function == "contains" || function == "starts_with" || function == "ends_with");
}
// From 1.9, max_by() and min_by() copy a key that points to another value
// into one of another kind, reading storage the key does not have.
const bool copies_key_references = !release_below(1, 9, 0);

class release_check {
 public:
  release_check(const parsed_expression& e, const parsed_expression& source, const std::vector<std::size_t>* origins)
      : e_(e), source_(source), origins_(origins) {}

  void run() { visit(e_.root, flow{}); }

 private:
  // Refuses, naming the place in the user's text that the node stands for.
  [[noreturn]] void refuse(const node& n, const std::string& what) const {
    const token& t = e_.tokens[n.first];
    position at{t.line, t.column};
    if (origins_ != nullptr) at = source_position(source_, t.begin < origins_->size() ? (*origins_)[t.begin] : 0);
    throw std::invalid_argument("Not evaluated: jsoncons " + library_release() + " " + what +
                                " at line " + std::to_string(at.line) + " and column " +
                                std::to_string(at.column));
  }

  flow visit(const node& n, const flow& input) {
    switch (n.kind) {
      case node_kind::variable: {
        // a value bound by `let`: anything at all
        flow out;
        out.made = out.target = out.object = out.items = out.items_object = out.borrowed = out.borrowed_made = out.inner = out.inner_made = true;
        out.below = every_level_below;
        out.borrowed_null = false;
        out.fragile = out.reference = out.holds_hash = true;
        return out;
      }
      case node_kind::identity:
      case node_kind::current: {
        flow out = input;
        out.borrowed = true;
        out.borrowed_null = false;
        out.borrowed_made = input.made;
        return out;
      }
      case node_kind::field: {
        // a member of anything but an object is the library's null
        flow out = part_of(input);
        out.made = out.borrowed_made = input.object;
        out.reference = input.holds_hash;
        return out;
      }
      case node_kind::index: {
        const flow array = visit(n.children[0], input);
        flow out = part_of(array);
        out.borrowed = array.borrowed || array.inner;
        out.reference = array.target;
        return out;
      }
      case node_kind::literal:
        return {};
      case node_kind::subexpression:
      case node_kind::pipe: {
        const flow left = visit(n.children[0], input);
        flow out = visit(n.children[1], left);
        const bool from_input = left.borrowed || left.inner;
        // the right side's value may be a pointer the left side's holds
        out.borrowed_made = (out.borrowed_made && left.borrowed_made) || (out.borrowed && left.inner_made);
        out.borrowed_null = out.borrowed_null || (left.borrowed_null && !left.inner);
        out.borrowed = out.borrowed && from_input;
        // what the right side reaches in made storage is the input's only
        // where the left side reaches the input's made storage; otherwise it
        // lives in values made after the input
        out.inner_made = out.inner_made && reaches_made_input(left);
        out.inner = out.inner && from_input;
        // jsoncons may bind a pipe more loosely or tightly than the grammar,
        // and give the left side instead
        return n.kind == node_kind::pipe ? any_of(out, left) : out;
      }
      case node_kind::list_projection:
      case node_kind::value_projection:
      case node_kind::filter:
        return projection(n, input);
      case node_kind::or_expression:
      case node_kind::and_expression:
        return any_of(visit(n.children[0], input), visit(n.children[1], input));
      case node_kind::hash: {
        flow members;
        for (const node& member : n.children) {
          const flow f = visit(member, input);
          // a member that is, or points on to, a made value from before the
          // hash: freeing the hash reads it
          if (frees_in_order && f.borrowed_made) {
            refuse(n, "frees the value this hash selects from before reading it,");
          }
          members = any_of(members, f);
          members.fragile = members.fragile || f.made || f.target;
        }
        return on_null_input(made_from(members, true), input, true);
      }
      case node_kind::function:
        return function(n, input);
      case node_kind::list: {
        flow items;
        for (const node& child : n.children) items = any_of(items, visit(child, input));
        return on_null_input(made_from(items), input, false);
      }
      case node_kind::comparison:
      case node_kind::not_expression: {
        for (const node& child : n.children) visit(child, input);
        return gives_lasting_booleans ? flow{} : made_scalar();
      }
      default: {
        // slices and flattening
        flow parts;
        for (const node& child : n.children) parts = any_of(parts, visit(child, input));
        return made_from(parts);
      }
    }
  }

  // A boolean, number or string the evaluation made: it holds nothing, and
  // what is selected from it is the library's null, which is never freed.
  static flow made_scalar() {
    flow out;
    out.made = true;
    return out;
  }

  // A list or hash gives back its input itself when that is null.
  static flow on_null_input(flow made, const flow& input, bool hash) {
    flow out = any_of(made, input);
    out.borrowed = true;
    out.borrowed_null = true;
    out.borrowed_made = input.made;
    out.holds_hash = out.holds_hash || hash;
    return out;
  }

  // The items of an array, each a pointer to a value elsewhere.
  static flow items_of(const flow& array) {
    flow out = part_of(array);
    out.reference = array.target;
    return out;
  }

  flow projection(const node& n, const flow& input) {
    // jsoncons flattens and slices as it projects: the items are those of
    // the array below, or of the arrays it holds.
    const node& projected = n.children[0];
    const bool in_place = projected.kind == node_kind::flatten || projected.kind == node_kind::slice;
    const flow left = visit(in_place ? projected.children[0] : projected, input);
    flow items = items_of(left);
    if (in_place) {
      items = any_of(items, part_of(items));
      items.made = left.target || left.items;
      items.reference = items.reference || left.items;
      items.object = items.object || left.items;
    }
    flow results;
    for (std::size_t i = 1; i < n.children.size(); ++i) results = any_of(results, visit(n.children[i], items));
    // the results point into the items, which point into the input as the
    // array does
    const bool from_input = left.borrowed || left.inner;
    flow out = made_from(results);
    out.inner = out.inner && from_input;
    out.inner_made = out.inner_made && reaches_made_input(left);
    out.fragile = out.fragile || left.fragile;
    return out;
  }

  flow function(const node& n, const flow& input) {
    // An expression-type argument runs on the items of the others.
    flow arguments;
    for (const node& argument : n.children) {
      if (argument.kind == node_kind::expression_type) continue;
      const flow f = visit(argument, input);
      if (frees_in_order && f.fragile && copies_argument(n.text)) {
        refuse(n, "frees the values of the hash this function copies before reading them,");
      }
      arguments = any_of(arguments, f);
    }
    // not_null() gives back one of its arguments; the others may give back
    // an argument, an item of one, or a new value.
    if (n.text == "not_null") return arguments;
    if (gives_lasting_boolean(n.text)) return {};
    flow out = arguments;
    out.made = true;
    // functions that build arrays or objects; the others give back a new
    // scalar, an argument or an item of one
    const function_signature* signature = find_function(n.text, true);
    const bool builds = signature != nullptr && signature->builds;
    out.target = builds || arguments.target || arguments.items;
    // those that build an array (or give a string back) never give an object
    out.object = out.target && !(builds && n.text != "merge" && n.text != "merge_in_order");
    out.items = builds || arguments.items || (arguments.below & 1u) != 0;
    // an argument, an item of one, or a new value holding one or its items
    out.below = arguments.below | one_level_up(arguments.below) | one_level_down(arguments);
    // the result holds the arguments, their items, copies of them in its
    // own storage, or what the keys give
    out.items_object = arguments.object || arguments.items_object || copies_argument(n.text);
    out.borrowed = arguments.borrowed || arguments.inner;
    out.borrowed_null = arguments.borrowed_null && !arguments.inner;
    out.borrowed_made = arguments.borrowed_made || arguments.inner_made ||
                        (borrows_parts(arguments) && (arguments.target || arguments.items));
    out.inner = out.borrowed;
    // to_array() copies a value that is not an array into the array it
    // makes; the copy is as fragile as the value.
    out.fragile = arguments.fragile;
    out.reference = arguments.reference || arguments.target;
    out.holds_hash = arguments.holds_hash || n.text == "merge";
    // keys(), values(), reverse() and map() always make a new array (or
    // string): what they give is never an argument or a part of one, only
    // its items may point where the argument's parts point
    if (always_makes_new_value(n.text)) {
      out.inner_made = out.inner_made || out.borrowed_made;
      out.borrowed = out.borrowed_null = out.borrowed_made = false;
    }
    // A function that gives a boolean, number or string holds nothing, and
    // nothing is selected from its result.
    if (gives_scalar(n.text)) {
      out.target = out.object = out.items = out.items_object = out.inner = out.inner_made = out.fragile = out.holds_hash = false;
      out.below = 0;
      // max() and min() give back an item of their argument, abs() and
      // to_number() may give back the argument itself, the others a new value
      if (n.text == "abs" || n.text == "to_number") {
        out.borrowed_made = arguments.borrowed_made;
      } else if (n.text != "max" && n.text != "min") {
        out.borrowed = out.borrowed_made = false;
      }
    }
    for (const node& argument : n.children) {
      if (argument.kind != node_kind::expression_type) continue;
      flow items = items_of(arguments);
      // sort_by() sorts a copy, and runs the key on the copy's items
      if (n.text == "sort_by" || n.text == "sort_by_key") {
        items.made = items.target = items.object = items.items = items.items_object = items.reference = true;
        items.below = every_level_below;
      }
      const flow key = visit(argument.children[0], items);
      if (copies_key_references && key.reference && (n.text == "max_by" || n.text == "min_by")) {
        refuse(n, "misreads a key that is an item of an array the expression made;");
      }
      out.fragile = out.fragile || key.fragile;
      out.items_object = out.items_object || key.object || key.items_object;
      out.holds_hash = out.holds_hash || key.holds_hash;
      // map() gives what the key gives
      out.below |= one_level_down(key);
    }
    return out;
  }

  const parsed_expression& e_;
  const parsed_expression& source_;
  const std::vector<std::size_t>* origins_;
};

}  // namespace

bool compares_values(const node& n) {
  if (n.kind == node_kind::comparison && (n.text == "==" || n.text == "!=")) return true;
  if (n.kind == node_kind::function) {
    const function_signature* f = find_function(n.text, true);
    if (f != nullptr && f->compares) return true;
  }
  for (const node& child : n.children) {
    if (compares_values(child)) return true;
  }
  return false;
}

std::string library_release() {
  return std::to_string(JSONCONS_VERSION_MAJOR) + "." + std::to_string(JSONCONS_VERSION_MINOR) +
         "." + std::to_string(JSONCONS_VERSION_PATCH);
}

bool library_has_variables() {
  // Measured releases: 0.168.1 has no variables; 1.3.2 and later have them.
  // Releases between measured ones take the grammar of the one below.
  return !release_below(1, 3, 2);
}

bool release_aborts_on_big_integers(const parsed_expression& expression) {
  return aborts_on_big_integer_equality && compares_values(expression.root);
}

bool release_evaluates_both_sides() { return release_below(1, 9, 0); }

bool release_frees_in_order() { return frees_in_order; }

bool release_filters_non_arrays() { return !release_below(1, 5, 0); }

bool release_fails_copying_items() { return release_below(1, 9, 0); }

// Before 1.0 avg() gives null where the numbers add up to zero (measured on
// 0.168.1); 1.3.2 divides the sum whatever it is.
bool release_nulls_zero_average() { return release_below(1, 0, 0); }

// jsoncons takes functions of the caller's own from 1.3 (measured on 1.3.2).
bool release_takes_library_functions() { return !release_below(1, 3, 0); }

// Every measured release negates -2^63 in 64 bits, which gives -2^63 back;
// the module's own abs() is there where functions of its own are.
bool release_overflows_abs() { return release_takes_library_functions(); }

// Every measured release adds numbers as doubles; the module's own sum() is
// there where functions of its own are.
bool release_sums_as_doubles() { return release_takes_library_functions(); }

// floor() and ceil() give doubles before 1.9 (measured on 1.5.0), and every
// measured release refuses an integer beyond 64 bits as a string; the
// module's own are there where functions of its own are.
bool release_rounds_loosely() { return release_takes_library_functions(); }

// From 1.9, merge() adds a later object's array or object only where the
// key is not there yet (measured on 1.9.0).
bool release_keeps_first_merged() { return !release_below(1, 9, 0); }

void check_release_safety(const parsed_expression& expression, const std::string& library_text,
                          const std::vector<std::size_t>& origins) {
  if (!frees_in_order && !copies_key_references) return;
  // What the library evaluates is the text it is given, which may hold
  // values made where the user's text has none.
  const parsed_expression given = parse_expression(library_text, library_has_variables(), true);
  release_check(given, expression, &origins).run();
}

}  // namespace vellomar
