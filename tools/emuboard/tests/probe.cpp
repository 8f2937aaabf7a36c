// A small client of the emulated board, run under emuboard by the tests:
//   probe i2c BUS ADDRESS MUX          single-shot conversion; prints the code or the errno name
//   probe usb PATTERN [TIMEOUT_MS]     shifts PATTERN (0..255) into the relay card; prints each packet's result
//   probe gpio CHIP OFFSET LEVEL...    requests the line as output (first level), then sets the others
//   probe sysfs NUMBER LEVEL...        exports NUMBER, "low"/"high" on direction, then 0/1 on value
#include <fcntl.h>
#include <gpiod.h>
#include <libusb.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Writes register 0x01 with a config word carrying MUX in bits 12 and up, then sets the pointer to
// 0 and reads two bytes. For example, MUX 4 gives 0x8383 | 0x4000 | 0x60 = 0xc3e3, sent high byte
// first.
int i2c(int bus, int address, int mux) {
    std::string path = "/dev/i2c-" + std::to_string(bus);
    int fd = ::open(path.c_str(), O_RDWR);
    // Each failing step prints the step and errno name and returns 0; the outcome is read from the
    // output, not the exit status.
    if (fd < 0) return std::printf("open %s\n", strerrorname_np(errno)), 0;
    unsigned long funcs = 0;
    if (::ioctl(fd, I2C_FUNCS, &funcs) != 0) return std::printf("funcs %s\n", strerrorname_np(errno)), 0;
    uint16_t word = static_cast<uint16_t>(0x8383 | mux << 12 | 0x60);
    uint8_t config[3] = {0x01, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    i2c_msg write{static_cast<uint16_t>(address), 0, 3, config};
    i2c_rdwr_ioctl_data one{&write, 1};
    if (::ioctl(fd, I2C_RDWR, &one) < 0) return std::printf("write %s\n", strerrorname_np(errno)), 0;
    uint8_t pointer = 0, result[2] = {0, 0};
    i2c_msg msgs[2] = {{static_cast<uint16_t>(address), 0, 1, &pointer},
                       {static_cast<uint16_t>(address), I2C_M_RD, 2, result}};
    i2c_rdwr_ioctl_data two{msgs, 2};
    if (::ioctl(fd, I2C_RDWR, &two) < 0) return std::printf("read %s\n", strerrorname_np(errno)), 0;
    // High byte first, read as signed 16 bits: bytes 0xf0 0x60 print -4000.
    std::printf("code %d\n", static_cast<int16_t>(result[0] << 8 | result[1]));
    return 0;
}

// Opens the card by vendor and product ID and claims interface 0 with kernel-driver auto-detach.
// It then bit-bangs PATTERN over bulk OUT endpoint 0x02 and prints each packet's result; libusb
// treats timeout 0 as no limit.
int usb(int pattern, unsigned timeoutMs) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return std::puts("init failed"), 1;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(ctx, 0x1a86, 0x5512);
    if (!handle) {
        std::puts("no card");
        libusb_exit(ctx);
        return 0;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    int rc = libusb_claim_interface(handle, 0);
    std::printf("claim %s\n", rc == 0 ? "ok" : libusb_error_name(rc));
    if (rc == 0) {
        auto send = [&](uint8_t data) {
            // Byte 5 carries the pin levels the card reads: 0x20 data, 0x08 clock, 0x01 latch.
            uint8_t packet[11] = {0xA1, 0x6A, 0x1F, 0x00, 0x10, data, 0x3F, 0, 0, 0, 0};
            int done = 0;
            int r = libusb_bulk_transfer(handle, 0x02, packet, sizeof packet, &done, timeoutMs);
            std::printf("packet %s\n", r == 0 ? "ok" : libusb_error_name(r));
        };
        // Starting all low makes the first clock a rising edge even if an earlier run left pins
        // high.
        send(0x00);
        for (int bit = 7; bit >= 0; --bit) {
            // Most significant bit first, each as data, data with clock, data again; after eight
            // clocks the first bit sent sits in bit 7 of the register.
            uint8_t d = (pattern >> bit) & 1 ? 0x20 : 0x00;
            send(d);
            send(static_cast<uint8_t>(d | 0x08));
            send(d);
        }
        // Low, latch high, low: the rising latch edge copies the register to the outputs.
        send(0x00);
        send(0x01);
        send(0x00);
        // With auto-detach on, releasing lets libusb reattach the kernel driver, which the board
        // traces as attach.
        libusb_release_interface(handle, 0);
    }
    libusb_close(handle);
    libusb_exit(ctx);
    return 0;
}

// Requests line OFFSET as output at the first level, sets each further level in order, then prints
// the line's name (empty if unnamed); a failed set is printed and the rest still go out.
int gpio(const char* chipPath, unsigned offset, int argc, char** levels) {
    gpiod_chip* chip = gpiod_chip_open(chipPath);
    if (!chip) return std::printf("open %s\n", strerrorname_np(errno)), 0;
    gpiod_line* line = gpiod_chip_get_line(chip, offset);
    if (!line || gpiod_line_request_output(line, "probe", std::atoi(levels[0])) != 0)
        return std::printf("request %s\n", strerrorname_np(errno)), 0;
    for (int i = 1; i < argc; ++i)
        if (gpiod_line_set_value(line, std::atoi(levels[i])) != 0) std::printf("set %s\n", strerrorname_np(errno));
    std::printf("name %s\n", gpiod_line_name(line) ? gpiod_line_name(line) : "");
    gpiod_chip_close(chip);
    return 0;
}

bool writeFile(const std::string& path, const char* text) {
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    ::close(fd);
    return ok;
}

int sysfs(const std::string& number, int argc, char** levels) {
    if (!writeFile("/sys/class/gpio/export", number.c_str())) return std::puts("export failed"), 0;
    std::string dir = "/sys/class/gpio/gpio" + number;
    // Waits up to 100 × 10 ms = 1 s for the exported line's direction file to appear.
    for (int i = 0; i < 100 && ::access((dir + "/direction").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Writing high or low makes the line an output with that starting level.
    if (!writeFile(dir + "/direction", std::atoi(levels[0]) ? "high" : "low")) return std::puts("direction failed"), 0;
    for (int i = 1; i < argc; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one write per read on the board side
        // Value writes are not checked; only export and direction failures are reported.
        writeFile(dir + "/value", std::atoi(levels[i]) ? "1" : "0");
    }
    std::puts("done");
    return 0;
}

}  // namespace

// Dispatches on the mode word; bad arguments print usage and exit 2, and the only other non-zero
// status is 1 from a failed libusb_init.
int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "i2c" && argc == 5) return i2c(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    // Without TIMEOUT_MS the usb mode passes 0.
    if (mode == "usb" && argc >= 3) return usb(std::atoi(argv[2]), argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 0);
    if (mode == "gpio" && argc >= 5) return gpio(argv[2], static_cast<unsigned>(std::atoi(argv[3])), argc - 4, argv + 4);
    if (mode == "sysfs" && argc >= 4) return sysfs(argv[2], argc - 3, argv + 3);
    std::fputs("usage: probe i2c|usb|gpio|sysfs ...\n", stderr);
    return 2;
}
