// The socket built-ins of Tarvic: TCP connections, plain or TLS, driven a read or a
// write at a time through data values. A connection is known to Tarvic code only by an
// id, a key into a table kept here (never an address), so an id that names no live
// connection raises an error and touches nothing.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "net/net_builtins.h"
#include "net/unix_socket.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// One connection of the table. A thread holds `use` while it works on the socket, so
// that a disconnect from another thread waits until that work is done.
struct SocketSlot {
  std::mutex use;
  std::unique_ptr<UnixSocket> socket;
};

std::mutex socketTableMutex;
std::map<uint64_t, std::shared_ptr<SocketSlot>>& SocketTable() {
  static auto* table = new std::map<uint64_t, std::shared_ptr<SocketSlot>>();
  return *table;
}
// Ids start at 1 and are never reused, so a stale id can't reach a later connection.
uint64_t nextSocketId = 1;

// A read asks the system for at most this many bytes at once (one receive brings no
// more than the socket holds anyway), so a huge length allocates no huge buffer.
constexpr int64_t kLargestRead = 16 * 1024 * 1024;

[[noreturn]] void RaiseUnknownSocket(ThreadStruct* ts, const char* builtin, const std::string& id) {
  RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): no connection with id '" +
                     EscapeForMessage(sstring(id.c_str())).text + "'")
                        .c_str());
}

std::shared_ptr<SocketSlot> FindSocket(ThreadStruct* ts, const std::string& id, const char* builtin) {
  std::lock_guard<std::mutex> hold(socketTableMutex);
  auto found = SocketTable().find(LeadingNumber(id));
  if (found == SocketTable().end()) RaiseUnknownSocket(ts, builtin, id);
  return found->second;
}

// The buffer of the data parameter, shared with the caller's variable: a data variable
// that has none yet gets one, so the caller sees what a read puts there. Anything but a
// data value is refused.
Data* DataParameter(ThreadStruct* ts, ConfigNode* node, const char* builtin) {
  OperandValue value(ts, PositionalParameter(ts, node, 2), true);
  if (value->nodeType != CONFIG_NODE_DATA) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): the data parameter is not a data value").c_str());
  }
  Data* data = value->GetData(ts);
  if (data == nullptr) {
    // Data buffers live as long as the process, like those of data variables.
    data = new Data();
    data->SetBytes(ts, "", 0);
    value->SetDataValue(ts, data);
  }
  return data;
}

int64_t LengthParameter(ThreadStruct* ts, ConfigNode* node, const char* builtin) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
  int64_t length = value->GetInt64Value(ts);
  if (length < 0) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin + "(): negative length " + std::to_string(length)).c_str());
  }
  return length;
}

// connect(hostname, port[, ssl]): the id of a new connection, made with TLS (verifying
// the peer's certificate and name) when ssl is true.
ConfigNode* builtin_connect(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string host = TextParameter(ts, node, 1);
  NodeGuard portValue(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  int64_t port = portValue->GetInt64Value(ts);
  bool useSSL = false;
  if (ConfigNode* ssl = OptionalParameter(ts, node, "ssl")) {
    NodeGuard sslValue(ts, EvaluateParameter(ts, ssl));
    useSSL = sslValue->GetBoolValue(ts);
  }
  if (port <= 0 || port > 65535) {
    // Cut to 16 bits, such a number would reach another port than the one asked for.
    SetErrorParameter(ts, 1, sstring(portValue->GetStringValue(ts)));
    SetErrorParameter(ts, 2, sstring(host.c_str()));
    SetErrorParameter(ts, 3, sstring("not a valid port"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_CANT_CREATE_SOCKET");
  }
  auto slot = std::make_shared<SocketSlot>();
  slot->socket = std::make_unique<UnixSocket>(ts, host.c_str(), static_cast<uint16_t>(port), false, true, useSSL);
  slot->socket->timeout = 60;
  uint64_t id;
  {
    std::lock_guard<std::mutex> hold(socketTableMutex);
    id = nextSocketId++;
    SocketTable()[id] = slot;
  }
  return new_string_value_node(ts, std::to_string(id).c_str());
}

// read_from_socket(socket, data, length): one receive of at most length bytes into the
// data value; an empty value when nothing came within the time-out or the peer closed.
ConfigNode* builtin_read_from_socket(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = TextParameter(ts, node, 1);
  Data* data = DataParameter(ts, node, "read_from_socket");
  int64_t length = LengthParameter(ts, node, "read_from_socket");
  std::shared_ptr<SocketSlot> slot = FindSocket(ts, id, "read_from_socket");
  std::lock_guard<std::mutex> hold(slot->use);
  if (slot->socket == nullptr) RaiseUnknownSocket(ts, "read_from_socket", id);
  std::vector<char> buffer(static_cast<size_t>(std::min(length, kLargestRead)) + 1);
  int64_t received = 0;
  if (length > 0) {
    slot->socket->owner = ts;
    received = slot->socket->Read(buffer.data(), std::min(length, kLargestRead));
  }
  data->SetBytes(ts, buffer.data(), std::max<int64_t>(received, 0));
  return new_string_value_node(ts, "");
}

// write_to_socket(socket, data, length): sends the first length bytes of the data value
// (no more than it holds), all of them.
ConfigNode* builtin_write_to_socket(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = TextParameter(ts, node, 1);
  Data* data = DataParameter(ts, node, "write_to_socket");
  int64_t length = std::min(LengthParameter(ts, node, "write_to_socket"), data->dataLength);
  std::shared_ptr<SocketSlot> slot = FindSocket(ts, id, "write_to_socket");
  std::lock_guard<std::mutex> hold(slot->use);
  if (slot->socket == nullptr) RaiseUnknownSocket(ts, "write_to_socket", id);
  if (length > 0) {
    slot->socket->owner = ts;
    slot->socket->WriteBytes(ts, data->dataText, length, true);
  }
  return new_string_value_node(ts, "");
}

// disconnect(socket): closes the connection (ending TLS first) and forgets its id.
ConfigNode* builtin_disconnect(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string id = TextParameter(ts, node, 1);
  std::shared_ptr<SocketSlot> slot;
  {
    std::lock_guard<std::mutex> hold(socketTableMutex);
    auto found = SocketTable().find(LeadingNumber(id));
    if (found == SocketTable().end()) RaiseUnknownSocket(ts, "disconnect", id);
    slot = found->second;
    SocketTable().erase(found);
  }
  std::lock_guard<std::mutex> hold(slot->use);
  if (slot->socket != nullptr) {
    slot->socket->owner = ts;
    slot->socket->Close();
    slot->socket.reset();
  }
  return new_string_value_node(ts, "");
}

}  // namespace

void RegisterSocketBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_connect] = builtin_connect;
  slots[kTarvic_read_from_socket] = builtin_read_from_socket;
  slots[kTarvic_write_to_socket] = builtin_write_to_socket;
  slots[kTarvic_disconnect] = builtin_disconnect;
}
