// A simulated room for regulator tests: a two-node heat balance of the room air (with its
// furnishing) and the building mass, against the outdoor temperature, heated by a heater
// driven in percent. The MCU stand-in couples it to an analog output (the heater) and an
// analog input (the room temperature as raw value); in-process tests step it on a driven
// clock. Header only, so every user compiles the same model.
#pragma once

#include <algorithm>
#include <cmath>

namespace sim {

struct RoomModel {
  double room = 18.0;           // degrees Celsius
  double mass = 18.0;           // degrees Celsius
  double outdoor = 0.0;         // degrees Celsius
  double heater = 0.0;          // percent, as last driven
  double roomCapacity = 2.0e6;  // J/K
  double massCapacity = 2.0e7;  // J/K
  double roomToMass = 400.0;    // W/K
  double roomToOutdoor = 40.0;  // W/K
  double massToOutdoor = 60.0;  // W/K
  double heaterPower = 5000.0;  // W at 100 %

  static constexpr double kMaxStep = 10.0;  // s of model time per Euler step

  // Advances the model by seconds with the heater at percent (limited to 0..100; NaN is off).
  void Step(double seconds, double percent)
  {
    heater = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    while (seconds > 0.0) {
      const double dt = std::min(seconds, kMaxStep);
      const double toMass = roomToMass * (room - mass);
      const double roomFlow = heaterPower * heater / 100.0 - toMass - roomToOutdoor * (room - outdoor);
      const double massFlow = toMass - massToOutdoor * (mass - outdoor);
      room += dt * roomFlow / roomCapacity;
      mass += dt * massFlow / massCapacity;
      seconds -= dt;
    }
  }

  // The room temperature at which the model rests with the heater at percent.
  double SteadyRoom(double percent) const
  {
    const double massPath = roomToMass * massToOutdoor / (roomToMass + massToOutdoor);
    return outdoor + heaterPower * percent / 100.0 / (roomToOutdoor + massPath);
  }
};

}  // namespace sim
