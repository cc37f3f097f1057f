// String expansion: the final text of a text value that carries Tarvic inside it —
// "$name" and "$(name)" references, "{= code =}" parts and the escapes "\$", "\{=" and
// "=\}" that keep them literal.
//
// A value is substituted once. Text that the configuration itself holds (templates,
// language modules, preferences, profiles) keeps its multi-pass behaviour: a reference
// to such a node inserts its text, which is expanded again in the next pass, so a
// language text may refer to other language texts. Every other value — a variable of
// the running code, volatile and command_line values, action parameters, request
// values, regular-expression groups and the output of embedded code — is inserted as
// it stands and never scanned again, so "{=" or "$" arriving inside it is shown, not
// run. Passes are capped: a configuration text that refers to itself raises an error
// instead of looping.
#pragma once

#include <cstdint>

class ThreadStruct;
class ConfigNode;
struct EvaluationFlags;

// The most passes one expansion makes before it raises.
constexpr int kMaximumExpansionPasses = 100;
// The most that the references of one expansion (and the code that earlier passes
// inserted) may insert, in insertions and in bytes, before it raises
// "$lang_messages.ERROR_EXPANSION_TOO_LARGE": a value that refers to itself more than
// once doubles the text with every pass. The text that the value's own code produces
// (a whole page, say) is not counted.
constexpr int64_t kMaximumExpansionInsertions = 100000;
constexpr int64_t kMaximumExpansionInsertedBytes = 16 * 1024 * 1024;

// A new parentless node with the expanded text of value (a copy of the value when it is
// not a text). The caller keeps value and frees the result. What expand() runs.
ConfigNode* expand_string_variables(ThreadStruct* ts, ConfigNode* value, EvaluationFlags* flags);

// Evaluates a code tree (a parsed template) and expands its result, each part of the
// template keeping its provenance: literal text of the template and configuration texts
// that it reads by name are expanded in further passes, every other value is substituted
// once. What ConfigNode::Evaluate runs with expand.
ConfigNode* evaluate_and_expand(ThreadStruct* ts, ConfigNode* tree, EvaluationFlags* flags);

// True when node is configuration text: a node of the configuration tree outside the
// working roots (volatile, command_line, action_parameters, internal, webvars, database).
bool IsConfigurationText(ThreadStruct* ts, ConfigNode* node);
