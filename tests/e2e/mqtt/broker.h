// A mosquitto broker for one test (TLS on a loopback port, a password file,
// nothing kept across restarts) and a small libmosquitto client that
// records every message it sees.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace relaisd::e2e {

using namespace std::chrono_literals;

inline constexpr const char* kMqttUser = "relaisd";
inline constexpr const char* kMqttPassword = "geheim Passwort";

class Broker {
  public:
    // Certificate, key and password file in `dir`; does not start yet.
    explicit Broker(std::filesystem::path dir);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    void start();  // returns once the port accepts connections
    void stop();
    int port() const { return port_; }
    std::filesystem::path caFile() const { return dir_ / "cert.pem"; }
    std::string log() const;

  private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class Client {
  public:
    // Connects over TLS as kMqttUser and subscribes to `filters`.
    Client(const Broker& broker, const std::vector<std::string>& filters);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void publish(const std::string& topic, const std::string& payload, bool retain = false);
    std::vector<Message> messages() const;
    // The newest payload on `topic`, once one arrived for which `match` holds.
    std::optional<std::string> waitFor(const std::string& topic, const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout = 20s);
    std::optional<std::string> waitFor(const std::string& topic, const std::string& payload,
                                       std::chrono::milliseconds timeout = 20s);
    bool connected() const;

    // Called on libmosquitto's thread.
    void received(Message m);
    void connectedNow(bool ok);

  private:
    mosquitto* client_ = nullptr;
    std::vector<std::string> filters_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    bool connected_ = false;
};

}  // namespace relaisd::e2e
