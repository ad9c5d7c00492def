// The three long lists of the inventory answer: installed packages, system
// services with their start types, hardware devices with their classes. Each
// answers the whole text of protocol lines headed by its count line, or
// false / an empty result as stated.
#pragma once

#include <string>
#include <vector>

namespace torvex::deploy {

// "App-Count=%d\n" and two lines per package; false when rpm cannot be run.
bool get_pkgs(std::string& out);
// "Service-Count=%d\n" and the lines of each service; false when ps or
// chkconfig cannot be run.
bool get_services(std::string& out);
// "Device-Count=%d\n" and the device records.
std::string get_devices();

// The device collectors: records appended to out, answering how many.
int get_dev_pci(std::string& out, int& devcnt);
int get_dev_controller(std::string& out, int& devcnt);
int get_dev_disks(std::string& out, int& devcnt);
int get_dev_mouse(std::string& out, int& devcnt);
int get_dev_usb(std::string& out, int& devcnt);

// Bucket 0..255 of a package key (unsigned 32-bit doubling, the protocol's bucket).
unsigned hashval(const std::string& key);

// The parsers, for the collectors and fuzz targets.
// A chkconfig --list output with the process list (ps -e) into service lines.
std::string services_from(const std::vector<std::string>& chkconfig, const std::string& processes);
// An rpm -qa query output into the package lines.
std::string packages_from(std::vector<std::string> lines);
// /proc/bus/usb/devices with a usb.ids table into device records.
int usb_devices_from(const std::vector<std::string>& devices, const std::string& ids, std::string& out, int& devcnt);
// One function's configuration space with a name table (pcitable when
// kudzu_form, else pci.ids) into a record; false for a file shorter than 12 bytes.
bool pci_device_from(const std::string& config, const std::string& table, bool kudzu_form, std::string& out,
                     int& devcnt);
// A floppy drive-type name into the device name ("" when it gives none).
std::string floppy_name(const std::string& type_name);

}  // namespace torvex::deploy
