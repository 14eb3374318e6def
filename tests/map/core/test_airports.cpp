#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "airports.h"
#include "builtin_airports.h"

namespace tarvik::map {
namespace {

Airport make(std::string ident, std::string icao, std::string iata, std::string name, double lat, double lon,
             std::optional<int> elevation = std::nullopt, AirportSize size = AirportSize::Medium) {
  return {std::move(ident), std::move(icao), std::move(iata), std::move(name), lat, lon, elevation, size};
}

std::vector<Airport> sample_airports() {
  return {
      make("ZZZZ", "", "", "Last Field", -45.5, -170.25, 12),
      make("EDDF", "EDDF", "FRA", "Frankfurt Airport", 50.036521, 8.561268, 364, AirportSize::Large),
      make("AZ-0013", "", "", "Ganja (Ğəncə) Airbase", 40.737, 46.317),
      make("AHJ", "ZUHY", "AHJ", "Hongyuan Airport", 32.53154, 102.35224, -3),
      make("NFNL", "NFNL", "LBS", "Labasa Airport", -16.466749, 179.339996, 44),
  };
}

TEST(Airports, FileRoundTripsAndIsTheSameWhateverTheOrder) {
  const std::vector<Airport> airports = sample_airports();
  const std::string bytes = encode_airport_data(airports);
  std::vector<Airport> reversed(airports.rbegin(), airports.rend());
  EXPECT_EQ(encode_airport_data(reversed), bytes);

  std::vector<Airport> expected = airports;
  std::sort(expected.begin(), expected.end(), [](const Airport& a, const Airport& b) { return a.ident < b.ident; });
  EXPECT_EQ(parse_airport_data(bytes), expected);
  // Positions are kept to the micro-degree.
  const std::vector<Airport> rounded = parse_airport_data(encode_airport_data(std::vector{
      make("X1", "", "", "Rounded", 12.3456789, -0.0000004)}));
  EXPECT_DOUBLE_EQ(rounded[0].latitude, 12.345679);
  EXPECT_DOUBLE_EQ(rounded[0].longitude, 0.0);
  EXPECT_EQ(parse_airport_data(encode_airport_data({})).size(), 0U);
}

TEST(Airports, DamagedFilesAreRefused) {
  const std::string whole = encode_airport_data(sample_airports());
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(parse_airport_data(std::string_view(whole).substr(0, length)), AirportDataError);
  }
  const auto damaged = [&](std::size_t at, char value) {
    std::string copy = whole;
    copy[at] = value;
    return copy;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"magic", damaged(0, 'X')},
      {"version", damaged(4, 2)},
      {"count beyond the file", damaged(11, 0x40)},
      {"unknown size", damaged(12, 0x07)},
      {"unknown flag", damaged(12, 0x0D)},
      {"a byte after the end", whole + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_airport_data(c.bytes), AirportDataError);
  }
  // The encoder refuses what the reader would.
  EXPECT_THROW(encode_airport_data(std::vector{make("", "", "", "No ident", 0, 0)}), std::invalid_argument);
  EXPECT_THROW(encode_airport_data(std::vector{make("A", "", "", "", 0, 0)}), std::invalid_argument);
  EXPECT_THROW(encode_airport_data(std::vector{make("A", "", "", "Twice", 0, 0), make("A", "", "", "Twice", 1, 1)}),
               std::invalid_argument);
  EXPECT_THROW(encode_airport_data(std::vector{make("A", "", "", "North", 90.5, 0)}), std::invalid_argument);
  EXPECT_THROW(encode_airport_data(std::vector{make("A", "", "", std::string(256, 'n'), 0, 0)}), std::invalid_argument);
  EXPECT_THROW(encode_airport_data(std::vector{make("A", "", "", "Bad \xff UTF-8", 0, 0)}), std::invalid_argument);
}

TEST(Airports, LookUpByCodeAndName) {
  const AirportTable table(sample_airports());
  struct Case {
    const char* typed;
    const char* ident;  // nullptr: none
  };
  const std::vector<Case> cases{
      {"EDDF", "EDDF"},       {" eddf ", "EDDF"},   {"FRA", "EDDF"},  {"fra", "EDDF"},
      {"ZUHY", "AHJ"},        {"AHJ", "AHJ"},        // the ident when it is not the ICAO code
      {"AZ-0013", "AZ-0013"}, {"LBS", "NFNL"},       {"frankfurt airport", "EDDF"},
      {"Frankfurt", "EDDF"},  {"hongyuan", "AHJ"},  {"Airport", nullptr},
      {"", nullptr},          {"XXXX", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const Airport* found = table.find(c.typed);
    if (!c.ident) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->ident, c.ident);
    }
  }
  EXPECT_EQ(table.find_iata("EDDF"), nullptr);
  EXPECT_EQ(table.find_icao("FRA"), nullptr);
  ASSERT_NE(table.find_icao("zzzz"), nullptr);
  EXPECT_EQ(table.find_icao("zzzz")->display_code(), "ZZZZ");
  EXPECT_EQ(table.find("AHJ")->display_code(), "ZUHY");
}

std::vector<std::string> idents(const std::vector<const Airport*>& airports) {
  std::vector<std::string> out;
  for (const Airport* a : airports) out.push_back(a->ident);
  return out;
}

TEST(Airports, CompletionRanksCodesThenNamesThenWords) {
  std::vector<Airport> list = sample_airports();
  list.push_back(make("EDFE", "EDFE", "", "Frankfurt-Egelsbach Airport", 49.96, 8.64));
  list.push_back(make("FRAX", "FRAX", "", "Old Field", 30.0, -90.0));
  list.push_back(make("X2", "", "", "Port Fra Field", 31.0, -90.0));
  const AirportTable table(std::move(list));
  // "fra": the IATA code FRA exactly, then codes starting with it, then names, then a word.
  EXPECT_EQ(idents(table.complete("fra")), (std::vector<std::string>{"EDDF", "FRAX", "EDFE", "X2"}));
  EXPECT_EQ(idents(table.complete("Frankfurt")), (std::vector<std::string>{"EDDF", "EDFE"}));
  EXPECT_EQ(table.find("Frankfurt"), nullptr) << "two names start with it";
  EXPECT_EQ(table.find("Frankfurt Airport")->ident, "EDDF") << "a whole name beats a longer one";
  EXPECT_EQ(idents(table.complete("egels")), (std::vector<std::string>{"EDFE"}));
  EXPECT_EQ(idents(table.complete("ED", 1)), (std::vector<std::string>{"EDDF"}));  // large first
  EXPECT_TRUE(table.complete("").empty());
  EXPECT_TRUE(table.complete("əncə").empty());  // only word starts count
  EXPECT_EQ(idents(table.complete("Ğəncə")), (std::vector<std::string>{"AZ-0013"}));
}

TEST(Airports, BoxQueryBySizeAndAcrossTheSeam) {
  const AirportTable table(sample_airports());
  std::vector<std::size_t> found;
  const auto names = [&] {
    std::set<std::string> out;
    for (const std::size_t i : found) out.insert(table.all()[i].ident);
    return out;
  };
  table.query_box({45, 55, 0, 15}, AirportSize::Medium, found);
  EXPECT_EQ(names(), (std::set<std::string>{"EDDF"}));
  table.query_box({-90, 90, -180, 180}, AirportSize::Large, found);
  EXPECT_EQ(names(), (std::set<std::string>{"EDDF"}));
  // A view unwrapped around 180°: Labasa at 179.34° and the last field at -170.25° alike.
  table.query_box({-50, 0, 175, 195}, AirportSize::Medium, found);
  EXPECT_EQ(names(), (std::set<std::string>{"NFNL", "ZZZZ"}));
  table.query_box({-50, 0, -185, -160}, AirportSize::Medium, found);
  EXPECT_EQ(names(), (std::set<std::string>{"NFNL", "ZZZZ"}));
  // More than a whole turn lists each airport once.
  table.query_box({-90, 90, -400, 400}, AirportSize::Medium, found);
  EXPECT_EQ(found.size(), table.size());
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  table.query_box({10, 0, 0, 10}, AirportSize::Medium, found);  // upside down: nothing
  EXPECT_TRUE(found.empty());
}

TEST(Airports, BuiltInTableHoldsThePackagedAirports) {
  const AirportTable& table = builtin_airports();
  ASSERT_EQ(table.size(), 5210U);
  // The file is in the writer's one form: reading and writing it again gives the same bytes.
  EXPECT_EQ(encode_airport_data(table.all()), builtin_airport_bytes());
  EXPECT_EQ(std::count_if(table.all().begin(), table.all().end(),
                          [](const Airport& a) { return a.size == AirportSize::Large; }),
            463);
  struct Case {
    const char* code;
    const char* name;
    double lat, lon;
    int elevation;
  };
  const std::vector<Case> cases{
      {"EDDF", "Frankfurt Airport", 50.036521, 8.561268, 364},
      {"LHR", "London Heathrow Airport", 51.4706, -0.461941, 83},
      {"ksfo", "San Francisco International Airport", 37.618999, -122.375, 13},
      {"AKL", "Auckland International Airport", -37.01199, 174.786331, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Airport* a = table.find(c.code);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->name, c.name);
    EXPECT_NEAR(a->latitude, c.lat, 1e-6);
    EXPECT_NEAR(a->longitude, c.lon, 1e-6);
    EXPECT_EQ(a->elevation_ft, c.elevation);
  }
  std::vector<std::size_t> found;
  table.query_box({45, 55, 0, 15}, AirportSize::Large, found);
  EXPECT_EQ(found.size(), 28U);
  table.query_box({45, 55, 0, 15}, AirportSize::Medium, found);
  EXPECT_EQ(found.size(), 235U);
  ASSERT_FALSE(table.complete("Frankf").empty());
  EXPECT_EQ(table.complete("Frankf").front()->ident, "EDDF");
}

}  // namespace
}  // namespace tarvik::map
