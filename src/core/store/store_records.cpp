#include "core/store/store_records.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/common/error.hpp"

namespace corvane {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- roles and times ---------------------------------------------------------------------------

std::string_view role_text(Role role) {
    switch (role) {
        case Role::system: return "system";
        case Role::user: return "user";
        case Role::assistant: return "assistant";
        case Role::tool: return "tool";
    }
    return "user";
}

Role role_from_text(std::string_view text) {
    if (text == "system") return Role::system;
    if (text == "assistant") return Role::assistant;
    if (text == "tool") return Role::tool;
    return Role::user;
}

std::string json_time(SysTime t) { return rfc3339(t, Fraction::Auto, Offset::Z); }

std::string stored_time(SysTime t) { return rfc3339(t, Fraction::Auto, Offset::PlusZero); }

SysTime read_stored_time(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    return parsed ? *parsed : now();
}

// ---- record forms ------------------------------------------------------------------------------
// Members are added in declared order: an ordered_json keeps that order, a json sorts them.

namespace {

template <class J>
J model_ref_value(const ModelRef& v) {
    J j = J::object();
    j["provider"] = v.provider;
    j["model"] = v.model;
    return j;
}

template <class J>
J optional_value(const std::optional<std::string>& v) {
    return v ? J(*v) : J(nullptr);
}

template <class J>
J session_value(const Session& v) {
    J j = J::object();
    j["id"] = v.id;
    j["agent"] = v.agent;
    j["project"] = optional_value<J>(v.project);
    j["title"] = v.title;
    j["model"] = model_ref_value<J>(v.model);
    j["created_at"] = json_time(v.created_at);
    j["updated_at"] = json_time(v.updated_at);
    return j;
}

template <class J>
J chat_message_value(const ChatMessage& v) {
    J j = J::object();
    j["id"] = v.id;
    j["session_id"] = v.session_id;
    j["role"] = std::string(role_text(v.role));
    j["content"] = v.content;
    j["created_at"] = json_time(v.created_at);
    j["model"] = optional_value<J>(v.model);
    j["kind"] = v.kind;
    if (v.data) j["data"] = J(*v.data);
    return j;
}

}  // namespace

json model_ref_to_value(const ModelRef& model) { return model_ref_value<json>(model); }
json role_to_value(Role role) { return json(std::string(role_text(role))); }
json session_to_value(const Session& session) { return session_value<json>(session); }
json chat_message_to_value(const ChatMessage& message) { return chat_message_value<json>(message); }

void to_json(json& j, const ModelRef& v) { j = model_ref_value<json>(v); }
void to_json(ordered_json& j, const ModelRef& v) { j = model_ref_value<ordered_json>(v); }
void to_json(json& j, Role v) { j = std::string(role_text(v)); }
void to_json(ordered_json& j, Role v) { j = std::string(role_text(v)); }
void to_json(json& j, const Session& v) { j = session_value<json>(v); }
void to_json(ordered_json& j, const Session& v) { j = session_value<ordered_json>(v); }
void to_json(json& j, const ChatMessage& v) { j = chat_message_value<json>(v); }
void to_json(ordered_json& j, const ChatMessage& v) { j = chat_message_value<ordered_json>(v); }

// ---- row writers -------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xf];
                    out += hex[c & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

namespace {

// Writes the members of one object, in the order they are added.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void member(const char* name, const std::string& value) {
        start(name);
        append_json_string(out_, value);
    }
    void member(const char* name, const std::optional<std::string>& value) {
        start(name);
        if (value) append_json_string(out_, *value);
        else out_ += "null";
    }
    void member(const char* name, int64_t value) {
        start(name);
        out_ += fmt::format("{}", value);
    }
    // The caller writes the value itself right after.
    void start(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        append_json_string(out_, name);
        out_ += ':';
    }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

void write_session_row(std::string& out, const SessionRow& v) {
    ObjectWriter w(out);
    w.member("id", v.id);
    w.member("agent", v.agent);
    w.member("project", v.project);
    w.member("title", v.title);
    w.member("provider", v.provider);
    w.member("model", v.model);
    w.member("created_at", v.created_at);
    w.member("updated_at", v.updated_at);
    w.member("origin_node", v.origin_node);
    w.close();
}

void write_message_row(std::string& out, const MessageRow& v) {
    ObjectWriter w(out);
    w.member("id", v.id);
    w.member("session_id", v.session_id);
    w.member("role", v.role);
    w.member("content", v.content);
    w.member("model", v.model);
    w.member("kind", v.kind);
    w.member("data", v.data);
    w.member("created_at", v.created_at);
    w.member("origin_node", v.origin_node);
    w.close();
}

template <class T, class F>
std::string write_list(const std::vector<T>& rows, F write) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        write(out, rows[i]);
    }
    out += ']';
    return out;
}

}  // namespace

std::string serialize_session_row(const SessionRow& row) {
    std::string out;
    write_session_row(out, row);
    return out;
}

std::string serialize_message_row(const MessageRow& row) {
    std::string out;
    write_message_row(out, row);
    return out;
}

std::string serialize_session_digest(const SessionDigest& v) {
    std::string out;
    ObjectWriter w(out);
    w.member("id", v.id);
    w.member("updated_at", v.updated_at);
    w.member("msg_count", v.msg_count);
    w.member("last_msg", v.last_msg);
    w.close();
    return out;
}

std::string serialize_session_rows(const std::vector<SessionRow>& rows) { return write_list(rows, write_session_row); }

std::string serialize_message_rows(const std::vector<MessageRow>& rows) { return write_list(rows, write_message_row); }

std::string serialize_kept_chat(const KeptChat& kept) {
    std::string out;
    ObjectWriter w(out);
    w.start("session");
    write_session_row(out, kept.session);
    w.start("messages");
    out += write_list(kept.messages, write_message_row);
    w.close();
    return out;
}

namespace {

template <class J>
J session_row_value(const SessionRow& v) {
    J j = J::object();
    j["id"] = v.id;
    j["agent"] = v.agent;
    j["project"] = optional_value<J>(v.project);
    j["title"] = v.title;
    j["provider"] = v.provider;
    j["model"] = v.model;
    j["created_at"] = v.created_at;
    j["updated_at"] = v.updated_at;
    j["origin_node"] = v.origin_node;
    return j;
}

template <class J>
J message_row_value(const MessageRow& v) {
    J j = J::object();
    j["id"] = v.id;
    j["session_id"] = v.session_id;
    j["role"] = v.role;
    j["content"] = v.content;
    j["model"] = optional_value<J>(v.model);
    j["kind"] = v.kind;
    j["data"] = optional_value<J>(v.data);
    j["created_at"] = v.created_at;
    j["origin_node"] = v.origin_node;
    return j;
}

template <class J>
J digest_value(const SessionDigest& v) {
    J j = J::object();
    j["id"] = v.id;
    j["updated_at"] = v.updated_at;
    j["msg_count"] = v.msg_count;
    j["last_msg"] = v.last_msg;
    return j;
}

template <class J>
J kept_chat_value(const KeptChat& v) {
    J j = J::object();
    j["session"] = session_row_value<J>(v.session);
    J messages = J::array();
    for (const auto& m : v.messages) messages.push_back(message_row_value<J>(m));
    j["messages"] = std::move(messages);
    return j;
}

}  // namespace

void to_json(json& j, const SessionRow& v) { j = session_row_value<json>(v); }
void to_json(ordered_json& j, const SessionRow& v) { j = session_row_value<ordered_json>(v); }
void to_json(json& j, const MessageRow& v) { j = message_row_value<json>(v); }
void to_json(ordered_json& j, const MessageRow& v) { j = message_row_value<ordered_json>(v); }
void to_json(json& j, const SessionDigest& v) { j = digest_value<json>(v); }
void to_json(ordered_json& j, const SessionDigest& v) { j = digest_value<ordered_json>(v); }
void to_json(json& j, const KeptChat& v) { j = kept_chat_value<json>(v); }
void to_json(ordered_json& j, const KeptChat& v) { j = kept_chat_value<ordered_json>(v); }

// ---- row readers -------------------------------------------------------------------------------
// The text is first read into a small tree that keeps every member of an object, duplicates
// included, so that the record readers can refuse a known member given twice and skip unknown ones.

namespace {

struct Node {
    enum class Kind { Null, Bool, Int, UInt, Float, String, Object, Array };
    Node() = default;
    explicit Node(Kind k) : kind(k) {}

    Kind kind = Kind::Null;
    int64_t i = 0;
    uint64_t u = 0;
    std::string text;                // a string's value, or a number's text as written for Float
    std::vector<std::string> names;  // an object's member names, parallel to `items`
    std::vector<Node> items;         // an object's member values or an array's elements
};

class TreeBuilder {
public:
    Node root;

    bool null() { return add(Node{}); }
    bool boolean(bool) { return add(Node{Node::Kind::Bool}); }
    bool number_integer(int64_t v) {
        Node n{Node::Kind::Int};
        n.i = v;
        return add(std::move(n));
    }
    bool number_unsigned(uint64_t v) {
        Node n{Node::Kind::UInt};
        n.u = v;
        return add(std::move(n));
    }
    bool number_float(double, const std::string& written) {
        Node n{Node::Kind::Float};
        n.text = written;
        return add(std::move(n));
    }
    bool string(std::string& v) {
        Node n{Node::Kind::String};
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(json::binary_t&) { return add(Node{}); }
    bool start_object(size_t) {
        open_.push_back(Node{Node::Kind::Object});
        return true;
    }
    bool key(std::string& name) {
        open_.back().names.push_back(std::move(name));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) {
        open_.push_back(Node{Node::Kind::Array});
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) { throw Error(e.what()); }

private:
    bool add(Node n) {
        if (open_.empty()) root = std::move(n);
        else open_.back().items.push_back(std::move(n));
        return true;
    }
    bool close() {
        Node n = std::move(open_.back());
        open_.pop_back();
        return add(std::move(n));
    }
    std::vector<Node> open_;
};

Node parse_tree(std::string_view text) {
    TreeBuilder builder;
    json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    return std::move(builder.root);
}

template <class J>
Node tree_from_value(const J& j) {
    Node n;
    switch (j.type()) {
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded: n.kind = Node::Kind::Null; break;
        case nlohmann::detail::value_t::boolean: n.kind = Node::Kind::Bool; break;
        case nlohmann::detail::value_t::number_integer:
            n.kind = Node::Kind::Int;
            n.i = j.template get<int64_t>();
            break;
        case nlohmann::detail::value_t::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.u = j.template get<uint64_t>();
            break;
        case nlohmann::detail::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.text = j.dump();
            break;
        case nlohmann::detail::value_t::string:
            n.kind = Node::Kind::String;
            n.text = j.template get<std::string>();
            break;
        case nlohmann::detail::value_t::binary: n.kind = Node::Kind::Null; break;
        case nlohmann::detail::value_t::object:
            n.kind = Node::Kind::Object;
            for (auto it = j.begin(); it != j.end(); ++it) {
                n.names.push_back(it.key());
                n.items.push_back(tree_from_value(it.value()));
            }
            break;
        case nlohmann::detail::value_t::array:
            n.kind = Node::Kind::Array;
            for (const auto& e : j) n.items.push_back(tree_from_value(e));
            break;
    }
    return n;
}

const char* describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return "a boolean";
        case Node::Kind::Int:
        case Node::Kind::UInt: return "an integer";
        case Node::Kind::Float: return "a floating-point number";
        case Node::Kind::String: return "a string";
        case Node::Kind::Object: return "an object";
        case Node::Kind::Array: return "an array";
    }
    return "a value";
}

[[noreturn]] void wrong_type(const char* member, const Node& n, const char* expected) {
    throw Error(fmt::format("invalid type for `{}`: {}, expected {}", member, describe(n), expected));
}

std::string read_string(const char* member, const Node& n) {
    if (n.kind != Node::Kind::String) wrong_type(member, n, "a string");
    return n.text;
}

std::optional<std::string> read_optional_string(const char* member, const Node& n) {
    if (n.kind == Node::Kind::Null) return std::nullopt;
    if (n.kind != Node::Kind::String) wrong_type(member, n, "a string or null");
    return n.text;
}

int64_t read_i64(const char* member, const Node& n) {
    if (n.kind == Node::Kind::Int) return n.i;
    if (n.kind == Node::Kind::UInt) {
        if (n.u > static_cast<uint64_t>(INT64_MAX))
            throw Error(fmt::format("invalid value for `{}`: {} is out of the range of a 64-bit signed integer",
                                    member, n.u));
        return static_cast<int64_t>(n.u);
    }
    if (n.kind == Node::Kind::Float)
        throw Error(fmt::format("invalid type for `{}`: floating-point number {}, expected an integer", member, n.text));
    wrong_type(member, n, "an integer");
}

struct Field {
    const char* name;
    bool required;
};

// Hands the value of each known member to `take(index, value)`. From an object: members in the order
// written, a known member given twice refused, unknown members skipped, and then the first missing
// required member (in declared order) refused. From an array: exactly one value per field, by
// position. Optional members that are not given are simply not handed over.
template <class Take>
void read_struct(const Node& n, const char* record, std::span<const Field> fields, Take take) {
    if (n.kind == Node::Kind::Array) {
        if (n.items.size() != fields.size())
            throw Error(fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(), record,
                                    fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) take(i, n.items[i]);
        return;
    }
    if (n.kind != Node::Kind::Object)
        throw Error(fmt::format("invalid type: {}, expected struct {}", describe(n), record));
    std::vector<bool> seen(fields.size(), false);
    for (size_t m = 0; m < n.names.size(); ++m) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (n.names[m] != fields[i].name) continue;
            if (seen[i]) throw Error(fmt::format("duplicate field `{}`", fields[i].name));
            seen[i] = true;
            take(i, n.items[m]);
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].required) throw Error(fmt::format("missing field `{}`", fields[i].name));
    }
}

constexpr std::array<Field, 9> kSessionRowFields{{{"id", true},
                                                  {"agent", true},
                                                  {"project", false},
                                                  {"title", true},
                                                  {"provider", true},
                                                  {"model", true},
                                                  {"created_at", true},
                                                  {"updated_at", true},
                                                  {"origin_node", true}}};

SessionRow session_row_from(const Node& n) {
    SessionRow v;
    read_struct(n, "SessionRow", kSessionRowFields, [&](size_t i, const Node& x) {
        const char* name = kSessionRowFields[i].name;
        switch (i) {
            case 0: v.id = read_string(name, x); break;
            case 1: v.agent = read_string(name, x); break;
            case 2: v.project = read_optional_string(name, x); break;
            case 3: v.title = read_string(name, x); break;
            case 4: v.provider = read_string(name, x); break;
            case 5: v.model = read_string(name, x); break;
            case 6: v.created_at = read_string(name, x); break;
            case 7: v.updated_at = read_string(name, x); break;
            case 8: v.origin_node = read_string(name, x); break;
        }
    });
    return v;
}

constexpr std::array<Field, 9> kMessageRowFields{{{"id", true},
                                                  {"session_id", true},
                                                  {"role", true},
                                                  {"content", true},
                                                  {"model", false},
                                                  {"kind", true},
                                                  {"data", false},
                                                  {"created_at", true},
                                                  {"origin_node", true}}};

MessageRow message_row_from(const Node& n) {
    MessageRow v;
    read_struct(n, "MessageRow", kMessageRowFields, [&](size_t i, const Node& x) {
        const char* name = kMessageRowFields[i].name;
        switch (i) {
            case 0: v.id = read_string(name, x); break;
            case 1: v.session_id = read_string(name, x); break;
            case 2: v.role = read_string(name, x); break;
            case 3: v.content = read_string(name, x); break;
            case 4: v.model = read_optional_string(name, x); break;
            case 5: v.kind = read_string(name, x); break;
            case 6: v.data = read_optional_string(name, x); break;
            case 7: v.created_at = read_string(name, x); break;
            case 8: v.origin_node = read_string(name, x); break;
        }
    });
    return v;
}

constexpr std::array<Field, 4> kDigestFields{{{"id", true}, {"updated_at", true}, {"msg_count", true}, {"last_msg", true}}};

SessionDigest digest_from(const Node& n) {
    SessionDigest v;
    read_struct(n, "SessionDigest", kDigestFields, [&](size_t i, const Node& x) {
        const char* name = kDigestFields[i].name;
        switch (i) {
            case 0: v.id = read_string(name, x); break;
            case 1: v.updated_at = read_string(name, x); break;
            case 2: v.msg_count = read_i64(name, x); break;
            case 3: v.last_msg = read_string(name, x); break;
        }
    });
    return v;
}

constexpr std::array<Field, 2> kKeptChatFields{{{"session", true}, {"messages", true}}};

KeptChat kept_chat_from(const Node& n) {
    KeptChat v;
    read_struct(n, "KeptChat", kKeptChatFields, [&](size_t i, const Node& x) {
        if (i == 0) {
            v.session = session_row_from(x);
            return;
        }
        if (x.kind != Node::Kind::Array) wrong_type("messages", x, "an array");
        v.messages.reserve(x.items.size());
        for (const auto& m : x.items) v.messages.push_back(message_row_from(m));
    });
    return v;
}

}  // namespace

SessionRow parse_session_row(std::string_view text) { return session_row_from(parse_tree(text)); }
MessageRow parse_message_row(std::string_view text) { return message_row_from(parse_tree(text)); }
SessionDigest parse_session_digest(std::string_view text) { return digest_from(parse_tree(text)); }
KeptChat parse_kept_chat(std::string_view text) { return kept_chat_from(parse_tree(text)); }

void from_json(const json& j, SessionRow& v) { v = session_row_from(tree_from_value(j)); }
void from_json(const ordered_json& j, SessionRow& v) { v = session_row_from(tree_from_value(j)); }
void from_json(const json& j, MessageRow& v) { v = message_row_from(tree_from_value(j)); }
void from_json(const ordered_json& j, MessageRow& v) { v = message_row_from(tree_from_value(j)); }
void from_json(const json& j, SessionDigest& v) { v = digest_from(tree_from_value(j)); }
void from_json(const ordered_json& j, SessionDigest& v) { v = digest_from(tree_from_value(j)); }
void from_json(const json& j, KeptChat& v) { v = kept_chat_from(tree_from_value(j)); }
void from_json(const ordered_json& j, KeptChat& v) { v = kept_chat_from(tree_from_value(j)); }

}  // namespace corvane
