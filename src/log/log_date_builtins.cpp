// normalize_date and normalize_time: a log date or time, read by one of the log
// formats' date or time formats, in the database's form.

#include "config/config_node.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "log/date_time_format_codes.h"
#include "log/log_builtins.h"
#include "log/normalize_date_time.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// A literal format parameter (subnode 2) is converted to its code once; an unknown name
// raises when the cache is prepared.
template <bool Date>
void PrepareFormatCode(ThreadStruct* ts, ExpressionCache* cache) {
  int32_t& code = Date ? cache->dateFormatCode : cache->timeFormatCode;
  code = 0;
  ConfigNode* node = cache->cachedNode;
  if (node->SubnodeCount() < 3) return;
  ConfigNode* parameter = node->SubnodeAt(2);
  if (!IsConstantParameter(ts, parameter)) return;
  sstring name(parameter->GetStringValue(ts));
  code = Date ? DateFormatNameToCode(ts, name) : TimeFormatNameToCode(ts, name);
}

// normalize_date(date, format) / normalize_time(time, format): the text read by the
// format (the code cached for a literal format, else converted here) into dd/Mon/yyyy
// or hh:mm:ss; "{corrupt}" when the text does not fit the format.
template <bool Date>
ConfigNode* builtin_normalize(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  NodeGuard format(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  ExpressionCache* cache = GetExpressionCache(ts, node);
  int32_t code = Date ? cache->dateFormatCode : cache->timeFormatCode;
  if (code == 0) {
    sstring name(format->GetStringValue(ts));
    code = Date ? DateFormatNameToCode(ts, name) : TimeFormatNameToCode(ts, name);
  }
  sstring text(value->GetStringValue(ts));
  return new_string_value_node(ts, Date ? NormalizeDate(ts, text.text, code, nullptr)
                                        : NormalizeTime(ts, text.text, code, nullptr));
}

}  // namespace

void RegisterLogDateBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_normalize_date] = builtin_normalize<true>;
  slots[kTarvic_normalize_time] = builtin_normalize<false>;
  SetExpressionCachePreparer(kTarvic_normalize_date, PrepareFormatCode<true>);
  SetExpressionCachePreparer(kTarvic_normalize_time, PrepareFormatCode<false>);
}
