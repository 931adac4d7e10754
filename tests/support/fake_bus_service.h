#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pemberlux::testing {

// One object under a well-known name on the session bus, served by its own
// connection and thread, for fake desktop services in tests.
class FakeBusService {
 public:
  // Answers a method call (on the service's thread); it must return a
  // value or an error through the invocation.
  using Handler = std::function<void(const std::string& method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation)>;

  // Blocks until the name is owned; throws when it cannot be.
  FakeBusService(std::string bus_name, std::string object_path, std::string introspection_xml,
                 Handler handler);
  // Releases the name and closes the connection.
  ~FakeBusService();
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // Broadcasts a signal of the object's (first) interface and waits until
  // it has left for the bus.
  void emit(const char* signal, GVariant* parameters);
  // Calls a method of another peer from this service's connection, as the
  // real service would; "" on success, else the error's text. Blocks for
  // the reply; not from the handler.
  std::string call(const char* destination, const char* object_path, const char* interface,
                   const char* method, GVariant* parameters);

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  void run();

  std::string bus_name_, object_path_, xml_, interface_;
  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace pemberlux::testing
