/*
 * Emits small event records through a Logger and compares what reached a recording sink: level,
 * message, logger name, and the fields rendered as JSON text. The records at the top are the
 * inputs: a type's name gives the level by its first word, and its component and name joined by
 * "!" give the message. Most tests share a fixture that pairs a fresh sink with a root logger, so
 * entry counts start at zero in each of them. Faults are checked from both sides: Emit throws, and
 * the sink gains no entry.
 */
#include "eventlog/logger.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "support/recording_sink.hpp"

namespace tovane::eventlog_test {
namespace {

using eventlog::Field;
using eventlog::Fields;
using eventlog::Level;
using eventlog::Logger;

using testing_support::RecordingSink;
using Entry = RecordingSink::Entry;

// An entry's fields as {"name":value,...}, in order.
std::string FieldsJson(const Fields& fields) {
  std::string f = "{";
  for (const Field& field : fields) {
    // The text starts as "{", so a size above 1 means a field has already been written and a comma
    // is due.
    if (f.size() > 1) f += ',';
    // Joins the text by hand instead of building a JSON object, so a name that occurs twice would
    // show up twice in the comparison.
    f += boost::json::serialize(boost::json::value(field.name)) + ":" + boost::json::serialize(field.value);
  }
  return f + "}";
}

constexpr std::string_view kApp = "tovane/app";

struct Info {
  static constexpr std::string_view kComponent = kApp;
};
BOOST_DESCRIBE_STRUCT(Info, (), ())
struct Warning {
  static constexpr std::string_view kComponent = kApp;
  int Code = 0;
};
BOOST_DESCRIBE_STRUCT(Warning, (), (Code))
struct Debugger {
  // "Debugger" only starts with the word Debug, and that is enough for the debug level.
  static constexpr std::string_view kComponent = "tovane/service";
  std::string UserID;
};
BOOST_DESCRIBE_STRUCT(Debugger, (), (UserID))
struct ErrorCanNotServe {
  static constexpr std::string_view kComponent = kApp;
  Error Err;
  std::string MongoURI;
  // Left empty by the test, which expects the field as null and not dropped.
  std::optional<std::int64_t> Absent;
  std::vector<std::string> Files;
};
BOOST_DESCRIBE_STRUCT(ErrorCanNotServe, (), (Err, MongoURI, Absent, Files))
struct infoLower {
  // The level words are matched with their capital: the lower-case "info" gives no level, so
  // emitting this type throws.
  static constexpr std::string_view kComponent = kApp;
};
BOOST_DESCRIBE_STRUCT(infoLower, (), ())
struct NoticeSomething {
  // A capitalised first word that names no level, so it fails just as infoLower does.
  static constexpr std::string_view kComponent = kApp;
};
BOOST_DESCRIBE_STRUCT(NoticeSomething, (), ())

class WarnWithSecret {
 public:
  static constexpr std::string_view kComponent = "profile/dal";
  std::string Url = "u";

 private:
  std::string Hidden = "h";
  // The last group describes the private members. Hidden therefore appears by name, but its value
  // "h" must not: the expected field is null.
  BOOST_DESCRIBE_CLASS(WarnWithSecret, (), (Url), (), (Hidden))
};

// Serves both as a nested value and as With fields. Its name starts with no level word, which is
// fine as long as it isn't emitted itself.
struct Inner {
  int X = 1;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (X))
struct InfoNested {
  static constexpr std::string_view kComponent = "tovane/dal/mongo";
  Inner In;
  bool Flag = true;
  // Boost.JSON prints doubles in scientific form, so 0.5 is expected as 5E-1.
  double Ratio = 0.5;
  // Durations are written in seconds: 1500 ms becomes 1.5E0.
  std::chrono::milliseconds Took{1500};
  // An 8-bit integer is a character type in C++; the expected 200 checks that it is written as a
  // number.
  std::uint8_t Tariff = 200;
};
BOOST_DESCRIBE_STRUCT(InfoNested, (), (In, Flag, Ratio, Took, Tariff))

// The options a store stamps on all of its entries; no naming rule applies.
struct MongoDbOptions {
  std::string DalName = "MongoDB";
  std::string DbTable = "profile";
};
BOOST_DESCRIBE_STRUCT(MongoDbOptions, (), (DalName, DbTable))

struct InfoCounts : std::map<std::string, int> {
  // Has no described members: the fields come from the map's entries, with the key as the name.
  static constexpr std::string_view kComponent = "tovane/service";
};

class SelfWriting final : public eventlog::Emitter {
 public:
  void EmitTo(eventlog::Sink& sink, std::string_view logger_name, const Fields& context) const override {
    // Leaves the context out on purpose, so the test can see that Emit adds nothing to what an
    // emitter writes.
    sink.Write(Level::kWarn, logger_name, "custom form", {Field{"own", 1}}, std::source_location::current());
    ++calls;
  }
  // Mutable because EmitTo is const, yet the tests count its calls.
  mutable int calls = 0;
};

class EventLogger : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Must stay below the sink: members are initialised in the order of their declaration.
  Logger root{sink};
  // Needs at least one recorded entry, since back() on an empty container is undefined.
  Entry Last() { return sink->Entries().back(); }
};

TEST_F(EventLogger, LevelAndMessageComeFromTheTypeNameAndComponent) {
  struct Case {
    std::function<void(const Logger&)> emit;
    Level level;
    const char* message;
    const char* fields;
  };
  const Case cases[] = {
      {[](const Logger& l) { l.Emit(Info{}); }, Level::kInfo, "tovane/app!Info", "{}"},
      {[](const Logger& l) { l.Emit(Warning{7}); }, Level::kWarn, "tovane/app!Warning", R"({"Code":7})"},
      {[](const Logger& l) { l.Emit(Debugger{"u1"}); }, Level::kDebug, "tovane/service!Debugger", R"({"UserID":"u1"})"},
      {[](const Logger& l) {
         l.Emit(ErrorCanNotServe{Error("listen tcp :1488: address in use"), "mongodb://h", {}, {"a"}});
       },
       Level::kError, "tovane/app!ErrorCanNotServe",
       R"({"Err":"listen tcp :1488: address in use","MongoURI":"mongodb://h","Absent":null,"Files":["a"]})"},
      {[](const Logger& l) { l.Emit(WarnWithSecret{}); }, Level::kWarn, "profile/dal!WarnWithSecret",
       R"({"Url":"u","Hidden":null})"},
      {[](const Logger& l) { l.Emit(InfoNested{}); }, Level::kInfo, "tovane/dal/mongo!InfoNested",
       R"({"In":{"X":1},"Flag":true,"Ratio":5E-1,"Took":1.5E0,"Tariff":200})"},
  };
  for (const Case& c : cases) {
    c.emit(root);
    // Stops the test here if nothing was recorded, before Last() reads the newest entry.
    ASSERT_FALSE(sink->Entries().empty());
    EXPECT_EQ(Last().level, c.level) << c.message;
    EXPECT_EQ(Last().message, c.message);
    EXPECT_EQ(FieldsJson(Last().fields), c.fields) << c.message;
    EXPECT_EQ(Last().logger, "");
  }
  EXPECT_EQ(sink->Entries().size(), std::size(cases));
}

TEST_F(EventLogger, MapEventsWriteOneFieldPerEntry) {
  InfoCounts counts;
  // Inserted before "close" but expected after it, because std::map iterates in key order.
  counts["open"] = 2;
  counts["close"] = 1;
  root.Emit(counts);
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(Last().message, "tovane/service!InfoCounts");
  EXPECT_EQ(FieldsJson(Last().fields), R"({"close":1,"open":2})");
}

TEST_F(EventLogger, ReferencesLeadToTheRecordAndEmitReturnsTheEvent) {
  Warning w{3};
  const Warning* ptr = &w;
  const Warning* const* ptr_ptr = &ptr;
  auto shared = std::make_shared<Warning>(w);
  // Holds the number of the line right below, so the two lines must stay together.
  const unsigned line = __LINE__ + 1;
  const Warning& same = root.Emit(w);
  // Compares addresses: Emit has to return the very object it was given, not a copy.
  EXPECT_EQ(&same, &w);
  root.Emit(ptr);
  root.Emit(ptr_ptr);
  root.Emit(shared);
  ASSERT_EQ(sink->Entries().size(), 4u);
  for (const Entry& e : sink->Entries()) {
    EXPECT_EQ(e.message, "tovane/app!Warning");
    EXPECT_EQ(FieldsJson(e.fields), R"({"Code":3})");
    EXPECT_EQ(e.level, Level::kWarn);
  }
  EXPECT_EQ(sink->Entries()[0].line, line);  // the call site of Emit

  // A null raw or shared pointer throws and leaves no entry behind, so the count stays at 4.
  const Warning* nil = nullptr;
  EXPECT_THROW(root.Emit(nil), std::logic_error);
  EXPECT_THROW(root.Emit(std::shared_ptr<Warning>()), std::logic_error);
  EXPECT_EQ(sink->Entries().size(), 4u);
}

TEST_F(EventLogger, ModuleNamesJoinWithDotsAndWithFieldsComeFirst) {
  root.Module("Service").Emit(Info{});
  EXPECT_EQ(Last().logger, "Service");
  root.Module("Service").Module("minio").Emit(Info{});
  EXPECT_EQ(Last().logger, "Service.minio");
  root.Module("").Emit(Info{});
  EXPECT_EQ(Last().logger, "");
  // An empty module name adds neither text nor a dot.
  root.Module("DAL").Module("").Emit(Info{});
  EXPECT_EQ(Last().logger, "DAL");

  Logger stamped = root.Module("DAL").With(MongoDbOptions{});
  stamped.Emit(Warning{1});
  EXPECT_EQ(Last().logger, "DAL");
  EXPECT_EQ(FieldsJson(Last().fields), R"({"DalName":"MongoDB","DbTable":"profile","Code":1})");
  // Fields of successive With calls add up in call order, ahead of the event's own; Info has none,
  // so the entry ends with X.
  stamped.With(Inner{}).Emit(Info{});
  EXPECT_EQ(FieldsJson(Last().fields), R"({"DalName":"MongoDB","DbTable":"profile","X":1})");
  // The parent is unchanged by its children.
  root.Emit(Info{});
  EXPECT_EQ(FieldsJson(Last().fields), "{}");
  EXPECT_EQ(Last().logger, "");
}

TEST_F(EventLogger, EmittersWriteThemselves) {
  SelfWriting e;
  root.Module("Service").With(MongoDbOptions{}).Emit(e);
  // An emitter held by a shared_ptr is followed to the object in the same way as a record is.
  auto ptr = std::make_shared<SelfWriting>();
  root.Emit(ptr);
  EXPECT_EQ(e.calls, 1);
  EXPECT_EQ(ptr->calls, 1);
  ASSERT_EQ(sink->Entries().size(), 2u);
  EXPECT_EQ(sink->Entries()[0].message, "custom form");
  EXPECT_EQ(FieldsJson(sink->Entries()[0].fields), R"({"own":1})");  // the With fields are the emitter's to use
  EXPECT_EQ(sink->Entries()[0].logger, "Service");
}

TEST_F(EventLogger, ProgrammingErrorsRaiseTheirFaults) {
  struct Case {
    std::function<void()> emit;
    // Usually the whole message. A text starting with "is " is compared as the ending only,
    // because the spelled-out name of a library type can differ between standard libraries.
    std::string fault;
  };
  const Case cases[] = {
      {[&] { root.Emit(infoLower{}); }, "could not determine event level: infoLower"},
      {[&] { root.Emit(NoticeSomething{}); }, "could not determine event level: NoticeSomething"},
      {[&] { root.Emit(42); }, "bad kind of event: int is int"},
      {[&] { root.Emit(42u); }, "bad kind of event: unsigned int is uint"},
      {[&] { root.Emit(2.5); }, "bad kind of event: double is float64"},
      {[&] { root.Emit(true); }, "bad kind of event: bool is bool"},
      {[&] { root.Emit(std::string("text")); }, "is string"},
      {[&] { root.Emit(std::vector<int>{1}); }, "is slice"},
  };
  for (const Case& c : cases) {
    try {
      c.emit();
      // Reached only when the call threw nothing.
      ADD_FAILURE() << "no fault for " << c.fault;
    } catch (const std::logic_error& e) {
      if (c.fault.starts_with("is ")) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("bad kind of event: ")) << e.what();
        EXPECT_TRUE(std::string_view(e.what()).ends_with(c.fault)) << e.what();
      } else {
        EXPECT_EQ(e.what(), c.fault);
      }
    }
  }
  EXPECT_TRUE(sink->Entries().empty());
}

TEST(EventLoggerDefaults, ALoggerWithoutSinkWritesNowhere) {
  Logger quiet;
  EXPECT_NO_THROW(quiet.Module("x").With(MongoDbOptions{}).Emit(Info{}));
  // An explicit null sink is replaced, so GetSink() still returns something that can be written
  // to.
  Logger null_sink{std::shared_ptr<eventlog::Sink>()};
  EXPECT_NE(null_sink.GetSink(), nullptr);
  EXPECT_NO_THROW(null_sink.Emit(Warning{}));
}

}  // namespace
}  // namespace tovane::eventlog_test
