// The typed-event logger: components report by emitting event records, never
// by composing log text.
//
// An event record is a struct described with BOOST_DESCRIBE_STRUCT that names
// its component path in `static constexpr std::string_view kComponent` (for
// example "tovane/dal/mongo"). Its bare type name chooses the level by prefix
// ("Debug", "Info", "Warn", "Error") and, after the path and "!", forms the
// entry's message; its fields, in declaration order, become the entry's fields.
//
// An entry is "expected" when it reports an outcome the system meets in
// ordinary service (a refusal, a missing document, a cancelled wait): sinks
// leave the stack trace out of such entries. A record says so itself with a
// member function `bool Expected() const` or `static constexpr bool
// kExpected`; otherwise it is expected when one of its Error fields is of an
// expected kind (see ExpectedKind). A record with `static constexpr bool
// kEveryEntry = true` (the access log) is never held back by a sink's rate
// limit.
//
// A Logger is an immutable handle over a shared structured logger (Sink);
// Module() and With() derive children. Safe for concurrent use.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tovane::eventlog {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Field {
  std::string name;
  boost::json::value value;
};
using Fields = std::vector<Field>;

// How a sink treats one entry besides its level.
struct EntryTraits {
  bool expected = false;  // no stack trace
  bool every = false;     // never rate-limited
};

// The kinds of error that are ordinary outcomes rather than faults.
inline bool ExpectedKind(ErrorKind k) {
  return k == ErrorKind::kNotFound || k == ErrorKind::kInvalidArgument || k == ErrorKind::kCanceled ||
         k == ErrorKind::kForbidden || k == ErrorKind::kUnauthenticated;
}

// The structured logger underneath: writes one entry. Implementations are
// thread-safe (see sink.hpp for the two presets).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, std::string_view logger_name, std::string_view message, const Fields& fields,
                     const std::source_location& caller) = 0;
  // Writes one entry with its traits; sinks that tell them apart override it.
  virtual void WriteEntry(Level level, std::string_view logger_name, std::string_view message, const Fields& fields,
                          const std::source_location& caller, EntryTraits traits) {
    (void)traits;
    Write(level, logger_name, message, fields, caller);
  }
  // Whether entries of `level` are written at all (a sink that drops a level
  // says so, and its emitters need not build those entries).
  virtual bool Writes(Level level) const {
    (void)level;
    return true;
  }
};

// An event that writes itself; the logger adds nothing of its own.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void EmitTo(Sink& sink, std::string_view logger_name, const Fields& context_fields) const = 0;
};

// The bare name of a type, without namespaces or template arguments.
template <class T>
constexpr std::string_view TypeName() {
  std::string_view p = __PRETTY_FUNCTION__;  // "... TypeName() [T = ns::Name]"
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of("];", start);
  std::string_view full = p.substr(start, end - start);
  auto lt = full.find('<');
  if (lt != std::string_view::npos) full = full.substr(0, lt);
  auto colon = full.rfind("::");
  if (colon != std::string_view::npos) full = full.substr(colon + 2);
  return full;
}

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Converts a field value the way the structured logger shows it: texts,
// numbers and booleans as such, a duration as its seconds (a fraction), an
// Error as its message, an absent value as null, records as objects of their
// fields (a model::Time as its RFC 3339 text).
template <class T>
boost::json::value FieldValue(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return boost::json::value(v.message);
  } else if constexpr (IsDuration<T>::value) {
    return boost::json::value(std::chrono::duration<double>(v).count());
  } else if constexpr (json::IsOptional<T>::value) {
    if (!v) return nullptr;
    return FieldValue(*v);
  } else {
    return json::ToJsonValue(v);
  }
}

template <class T>
Fields DescribeFields(const T& rec) {
  Fields f;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto D) {
    if constexpr (std::is_member_object_pointer_v<decltype(D.pointer)>) {
      if constexpr (D.modifiers & boost::describe::mod_public) {
        f.push_back(Field{std::string(D.name), FieldValue(rec.*D.pointer)});
      } else {
        f.push_back(Field{std::string(D.name), nullptr});  // private fields show as null
      }
    }
  });
  return f;
}

// The traits of an event record (see the top of this file).
template <class T>
EntryTraits TraitsOf(const T& rec) {
  EntryTraits t;
  if constexpr (requires { T::kEveryEntry; }) t.every = T::kEveryEntry;
  if constexpr (requires { rec.Expected(); }) {
    t.expected = rec.Expected();
  } else if constexpr (requires { T::kExpected; }) {
    t.expected = T::kExpected;
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
      if constexpr (std::is_member_object_pointer_v<decltype(D.pointer)>) {
        using F = std::remove_cvref_t<decltype(rec.*D.pointer)>;
        if constexpr (std::is_same_v<F, Error>) t.expected = t.expected || ExpectedKind((rec.*D.pointer).kind);
      }
    });
  }
  return t;
}

// Level from a type name's prefix; throws std::logic_error when it has none.
Level LevelOf(std::string_view type_name);

// An event record of map type: a map from text to values that names its
// component path; each entry becomes a field named by its key (map order).
template <class T>
concept EventMap = requires {
  T::kComponent;
  typename T::key_type;
  typename T::mapped_type;
}
&&std::is_convertible_v<const typename T::key_type&, std::string_view>&& requires(const T& m) {
  m.begin();
  m.end();
};

template <class T>
struct Deref {
  using type = T;
};

class Logger {
 public:
  // A logger that writes nowhere (tests, tools).
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink);

  // Writes one entry for `event` and returns it unchanged. Pointers and smart
  // pointers are followed to the record.
  template <class E>
  const E& Emit(const E& event, const std::source_location& loc = std::source_location::current()) const {
    EmitOne(event, loc);
    return event;
  }

  // A child whose entries carry the logger name `name` (dot-joined below a
  // named parent; an empty name gives the parent's entries).
  Logger Module(std::string_view name) const;

  // A child whose entries carry the fields of `record` before their own.
  template <class R>
  Logger With(const R& record) const {
    return WithFields(DescribeFields(record));
  }
  Logger WithFields(Fields fields) const;

  const std::string& Name() const { return name_; }
  const std::shared_ptr<Sink>& GetSink() const { return sink_; }
  // Whether an entry of `level` would be written anywhere.
  bool Writes(Level level) const { return sink_ && sink_->Writes(level); }

 private:
  template <class E>
  void EmitOne(const E& event, const std::source_location& loc) const {
    if constexpr (std::is_pointer_v<E>) {
      if (!event) throw std::logic_error("bad kind of event: nil reference");
      EmitOne(*event, loc);
    } else if constexpr (requires {
                           event.get();
                           *event;
                         }) {
      if (!event) throw std::logic_error("bad kind of event: nil reference");
      EmitOne(*event, loc);
    } else if constexpr (std::is_base_of_v<Emitter, E>) {
      static_cast<const Emitter&>(event).EmitTo(*sink_, name_, fields_);
    } else if constexpr (EventMap<E>) {
      constexpr std::string_view type_name = TypeName<E>();
      std::string message = std::string(E::kComponent) + "!" + std::string(type_name);
      Level level = LevelOf(type_name);
      Fields fields = fields_;
      for (const auto& [key, value] : event)
        fields.push_back(Field{std::string(std::string_view(key)), FieldValue(value)});
      sink_->WriteEntry(level, name_, message, fields, loc, TraitsOf(event));
    } else if constexpr (boost::describe::has_describe_members<E>::value) {
      constexpr std::string_view type_name = TypeName<E>();
      std::string message = std::string(E::kComponent) + "!" + std::string(type_name);
      Level level = LevelOf(type_name);
      Fields fields = fields_;
      for (auto& f : DescribeFields(event)) fields.push_back(std::move(f));
      sink_->WriteEntry(level, name_, message, fields, loc, TraitsOf(event));
    } else {
      throw std::logic_error("bad kind of event: " + std::string(TypeName<E>()) + " is " + KindName<E>());
    }
  }

  template <class E>
  static std::string KindName() {
    if constexpr (std::is_same_v<E, bool>)
      return "bool";
    else if constexpr (std::is_integral_v<E>)
      return std::is_signed_v<E> ? "int" : "uint";
    else if constexpr (std::is_floating_point_v<E>)
      return "float64";
    else if constexpr (std::is_convertible_v<E, std::string_view>)
      return "string";
    else if constexpr (json::IsVector<E>::value)
      return "slice";
    else
      return "struct";
  }

  std::shared_ptr<Sink> sink_;
  std::string name_;
  Fields fields_;
};

}  // namespace tovane::eventlog
