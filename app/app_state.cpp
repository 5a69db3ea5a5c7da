/*
 * Builds the one shared state; settings gets two callbacks that reach the update state only while
 * holding update_mu.
 */
#include "app/app_state.h"

#include "transport/socket_place.h"

namespace vorna::app {

// Members initialise in declaration order, so socket_path sees pipe_name and update exists before
// settings receives callbacks that use it.
AppState::AppState(std::string pipe, SettingsPlaces places, Settings loaded)
    : pipe_name(std::move(pipe)),
      socket_path(transport::shown_socket_path(pipe_name)),
      update(make_update_state(*this)),
      settings(
          std::move(places), std::move(loaded),
          [this] {
            std::lock_guard lock(update_mu);
            clear_update_state(*update);
          },
          [this] {
            std::lock_guard lock(update_mu);
            return update_facts(*update);
          }) {}

}  // namespace vorna::app
