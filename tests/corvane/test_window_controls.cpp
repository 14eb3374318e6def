#include <QRadioButton>
#include <QTabWidget>
#include <filesystem>

#include "test_window_fixture.h"

namespace tarvik::corvane::testing {
namespace {

namespace fs = std::filesystem;

void save_screenshot(QWidget* w, const char* file) {
  fs::create_directories(fs::path(TARVIK_SCREENSHOT_DIR));
  EXPECT_TRUE(w->grab().save(QString::fromLatin1(TARVIK_SCREENSHOT_DIR) + "/" + QString::fromLatin1(file)));
}

// Whole 5 kHz steps between two frequencies.
long fine_steps(double from, double to) { return std::lround((to - from) / FINE_STEP_MHZ); }

TEST_F(WindowTest, StartsWithTitleAndDefaults) {
  open();
  EXPECT_EQ(window->windowTitle().toStdString(), "Corvane (SayIntentions) v3.1.1");
  EXPECT_EQ(label("com1_active_label"), "118.700");
  EXPECT_EQ(label("com1_standby_label"), "121.500");
  EXPECT_EQ(label("com2_active_label"), "118.000");
  EXPECT_EQ(label("com2_standby_label"), "121.000");
  EXPECT_EQ(label("code_label"), "1200");
  EXPECT_TRUE(find<QRadioButton>("mode_on")->isChecked());
  EXPECT_TRUE(find<QPushButton>("ident_button")->isEnabled());
  EXPECT_EQ(line("callsign_entry"), "aabbcc");
  EXPECT_EQ(line("host_entry"), "127.0.0.1") << "the host the window was started with";
  EXPECT_EQ(RadioDisplayOptions{}.fswidget_host, "localhost") << "the program's own start";
  EXPECT_EQ(find<QPushButton>("start_button")->text().toStdString(), "Start SimAPI");
  EXPECT_EQ(find<QPushButton>("auto_apply_button")->text().toStdString(), "Auto-Apply: ON");
  EXPECT_TRUE(find<QRadioButton>("engine_jet")->isChecked());
  EXPECT_EQ(line("weight_entry"), "150000");
  EXPECT_EQ(line("pressure_entry"), "29.92");
  EXPECT_EQ(line("descent_rate_entry"), "1000");
  EXPECT_EQ(line("wind_direction_entry"), "0");
  EXPECT_EQ(line("wind_velocity_entry"), "0");
  EXPECT_TRUE(fs::is_directory(dir.path() / SIMAPI_FOLDER_NAME));

  auto* notebook = find<QTabWidget>("notebook");
  ASSERT_EQ(notebook->count(), 2);
  EXPECT_EQ(notebook->tabText(0).toStdString(), "Radio Display");
  EXPECT_EQ(notebook->tabText(1).toStdString(), "Aircraft Config");
  save_screenshot(window.get(), "corvane_radio_display.png");
  notebook->setCurrentIndex(1);
  save_screenshot(window.get(), "corvane_aircraft_config.png");
}

struct KeypadCase {
  const char* name;
  std::vector<int> keys;
  std::vector<const char*> labels;
};

class Keypad : public WindowTest, public ::testing::WithParamInterface<KeypadCase> {};

TEST_P(Keypad, ShiftsDigitsInAndShowsFourDigits) {
  open();
  for (std::size_t i = 0; i < GetParam().keys.size(); ++i) {
    click(("key_" + std::to_string(GetParam().keys[i])).c_str());
    EXPECT_EQ(label("code_label"), GetParam().labels[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, Keypad,
                         ::testing::Values(KeypadCase{"Emergency", {7, 7, 0, 0}, {"2007", "0077", "0770", "7700"}},
                                           KeypadCase{"Sevens", {7, 7, 7, 7}, {"2007", "0077", "0777", "7777"}}),
                         [](const ::testing::TestParamInfo<KeypadCase>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, KeypadBeforeAnyFixWritesNothingAndReports) {
  open(FakeFswidgetServer::Mode::silent);
  click("key_5");
  EXPECT_EQ(label("code_label"), "2005");
  EXPECT_FALSE(fs::exists(input_path()));
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(WindowTest, KeypadWritesTheInputFileAtOnceWhileStopped) {
  open();
  ASSERT_TRUE(run_until_first_record());
  window->stop_reception();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->exchange_worker_alive(); }, 5000));
  fs::remove(input_path());
  click("key_4");
  ASSERT_TRUE(fs::exists(input_path()));
  const auto record = nlohmann::json::parse(input_text());
  EXPECT_EQ(record["sim"]["variables"]["TRANSPONDER CODE:1"], 2004);
  EXPECT_EQ(errors.size(), 0u);
}

TEST_F(WindowTest, CoarseStepsOncePerClickAndClampsAtTheBandEdge) {
  open();
  click("com1_coarse_up");
  EXPECT_EQ(label("com1_standby_label"), "122.500");
  click("com2_coarse_down");
  EXPECT_EQ(label("com2_standby_label"), "120.000");
  for (int i = 0; i < 20; ++i) click("com1_coarse_up");
  EXPECT_EQ(label("com1_standby_label"), "136.975");
  EXPECT_EQ(label("com1_active_label"), "118.700");
}

TEST_F(WindowTest, ShortFineClickMakesOneStep) {
  open();
  click("com2_fine_down");
  EXPECT_EQ(label("com2_standby_label"), "120.995");
  EXPECT_FALSE(window->adjustment_running());
}

TEST_F(WindowTest, HoldingFineRepeatsUntilRelease) {
  open();
  auto* up = find<QPushButton>("com1_fine_up");
  QTest::mousePress(up, Qt::LeftButton);
  EXPECT_TRUE(window->adjustment_running());
  QTest::qWait(1000);
  QTest::mouseRelease(up, Qt::LeftButton);
  const double held = window->radios_snapshot().standby_freq_1;
  // Six steps at 190 ms; a loaded machine makes timers late and the wait long, so a range.
  EXPECT_GE(fine_steps(121.5, held), 3);
  EXPECT_LE(fine_steps(121.5, held), 8);
  EXPECT_EQ(label("com1_standby_label"), frequency_text(held));
  QTest::qWait(400);
  EXPECT_DOUBLE_EQ(window->radios_snapshot().standby_freq_1, held);
  EXPECT_FALSE(window->adjustment_running());
}

TEST_F(WindowTest, HoldingFineAtTheTopEdgeStaysThere) {
  open();
  for (int i = 0; i < 16; ++i) click("com1_coarse_up");
  ASSERT_EQ(label("com1_standby_label"), "136.975");
  auto* up = find<QPushButton>("com1_fine_up");
  QTest::mousePress(up, Qt::LeftButton);
  QTest::qWait(500);
  QTest::mouseRelease(up, Qt::LeftButton);
  EXPECT_EQ(label("com1_standby_label"), "136.975");
}

TEST_F(WindowTest, SwapExchangesBothLabels) {
  open();
  click("com2_swap");
  EXPECT_EQ(label("com2_active_label"), "121.000");
  EXPECT_EQ(label("com2_standby_label"), "118.000");
  EXPECT_EQ(label("com1_active_label"), "118.700");
}

struct ModeCase {
  const char* button;
  int mode;
  bool ident_enabled;
};

class ModeButtons : public WindowTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeButtons, SetModeAndIdentEnabledState) {
  open();
  click("ident_button");
  ASSERT_TRUE(window->transponder_snapshot().ident);
  click(GetParam().button);
  EXPECT_EQ(window->transponder_snapshot().mode, GetParam().mode);
  EXPECT_EQ(find<QPushButton>("ident_button")->isEnabled(), GetParam().ident_enabled);
  EXPECT_FALSE(window->transponder_snapshot().ident);  // a mode change ends the ident
  click("mode_on");
  EXPECT_TRUE(find<QPushButton>("ident_button")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeButtons,
                         ::testing::Values(ModeCase{"mode_off", 0, false}, ModeCase{"mode_stby", 1, false},
                                           ModeCase{"mode_on", 3, true}, ModeCase{"mode_alt", 4, false},
                                           ModeCase{"mode_gnd", 5, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& row) { return std::string(row.param.button); });

TEST_F(WindowTest, IdentEndsByItselfAfterItsTime) {
  open(FakeFswidgetServer::Mode::reply, 200);
  click("ident_button");
  EXPECT_TRUE(window->transponder_snapshot().ident);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->transponder_snapshot().ident; }, 5000));
}

TEST_F(WindowTest, SecondIdentPressSwitchesOffForGood) {
  open(FakeFswidgetServer::Mode::reply, 200);
  click("ident_button");
  click("ident_button");
  EXPECT_FALSE(window->transponder_snapshot().ident);
  QTest::qWait(500);
  EXPECT_FALSE(window->transponder_snapshot().ident);
  // A third press starts a fresh ident, which its own timer ends.
  click("ident_button");
  EXPECT_TRUE(window->transponder_snapshot().ident);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->transponder_snapshot().ident; }, 5000));
}

TEST_F(WindowTest, ApplyReconnectUsesTheEntryAndEmptyMeansLocalhost) {
  open();
  ASSERT_TRUE(server->wait_for_connections(1, 10.0));
  auto* host = find<QLineEdit>("host_entry");
  host->setText("127.0.0.1");
  click("apply_button");
  EXPECT_EQ(window->telemetry().fswidget_ip(), "127.0.0.1");
  EXPECT_TRUE(server->wait_for_connections(2, 10.0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>("apply_button")->isEnabled(); }, 5000));
  host->clear();
  click("apply_button");
  EXPECT_EQ(window->telemetry().fswidget_ip(), "localhost");
  // "localhost" resolves without a name server only where the hosts file names it.
  if (localhost_in_hosts_file()) {
    EXPECT_TRUE(server->wait_for_connections(3, 10.0));
  }
  EXPECT_EQ(line("host_entry"), "");  // the entry keeps what the user typed
}

// One configuration entry: its text, the button that takes it and the state field it sets.
struct ConfigCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> entries;
  const char* button;
  int AircraftState::*field;
  int expected;
};

class ConfigTab : public WindowTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTab, ConvertsAndChecksRanges) {
  open();
  find<QTabWidget>("notebook")->setCurrentIndex(1);
  for (const auto& [entry_name, text] : GetParam().entries) find<QLineEdit>(entry_name)->setText(text);
  click(GetParam().button);
  EXPECT_EQ(window->state_snapshot().*(GetParam().field), GetParam().expected);
  for (const auto& [entry_name, text] : GetParam().entries) EXPECT_EQ(line(entry_name), text);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ConfigTab,
    ::testing::Values(
        ConfigCase{"WeightZero", {{"weight_entry", "0"}}, "weight_update", &AircraftState::total_weight, 150000},
        ConfigCase{"WeightNegative", {{"weight_entry", "-5"}}, "weight_update", &AircraftState::total_weight, 150000},
        ConfigCase{"WeightFraction", {{"weight_entry", "150000.5"}}, "weight_update", &AircraftState::total_weight, 150000},
        ConfigCase{"WeightTaken", {{"weight_entry", "200000"}}, "weight_update", &AircraftState::total_weight, 200000},
        ConfigCase{"PressureHigh", {{"pressure_entry", "31.01"}}, "pressure_update", &AircraftState::sea_level_pressure, 2992},
        ConfigCase{"PressureLow", {{"pressure_entry", "27.99"}}, "pressure_update", &AircraftState::sea_level_pressure, 2992},
        ConfigCase{"PressureWhole", {{"pressure_entry", "28"}}, "pressure_update", &AircraftState::sea_level_pressure, 2800},
        ConfigCase{"PressureHalf", {{"pressure_entry", "30.5"}}, "pressure_update", &AircraftState::sea_level_pressure, 3050},
        ConfigCase{"PressureText", {{"pressure_entry", "high"}}, "pressure_update", &AircraftState::sea_level_pressure, 2992},
        ConfigCase{"DescentTaken", {{"descent_rate_entry", "1500"}}, "descent_rate_update",
                   &AircraftState::typical_descent_rate, 1500},
        ConfigCase{"DescentText", {{"descent_rate_entry", "fast"}}, "descent_rate_update",
                   &AircraftState::typical_descent_rate, 1000},
        ConfigCase{"WindBadDirectionKeepsDirection", {{"wind_direction_entry", "370"}, {"wind_velocity_entry", "10"}},
                   "wind_update", &AircraftState::ambient_wind_direction, 0},
        ConfigCase{"WindBadDirectionSetsVelocity", {{"wind_direction_entry", "370"}, {"wind_velocity_entry", "10"}},
                   "wind_update", &AircraftState::ambient_wind_velocity, 10},
        ConfigCase{"WindNoNumberChangesNothing", {{"wind_direction_entry", "x"}, {"wind_velocity_entry", "10"}},
                   "wind_update", &AircraftState::ambient_wind_velocity, 0},
        ConfigCase{"WindTaken", {{"wind_direction_entry", "270"}, {"wind_velocity_entry", "15"}}, "wind_update",
                   &AircraftState::ambient_wind_direction, 270}),
    [](const ::testing::TestParamInfo<ConfigCase>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, EngineAndElectricalControlsSetTheState) {
  open();
  find<QTabWidget>("notebook")->setCurrentIndex(1);
  click("engine_turboprop");
  EXPECT_EQ(window->state_snapshot().engine_type, 5);
  click("engine_piston");
  EXPECT_EQ(window->state_snapshot().engine_type, 0);
  click("com2_circuit");
  AircraftState s = window->state_snapshot();
  EXPECT_TRUE(s.electrical_master_battery);
  EXPECT_TRUE(s.circuit_com1);
  EXPECT_FALSE(s.circuit_com2);
  click("master_battery");
  s = window->state_snapshot();
  EXPECT_FALSE(s.electrical_master_battery);
  EXPECT_FALSE(s.circuit_com2);
}

}  // namespace
}  // namespace tarvik::corvane::testing
