// The installer's download, check and start.
#include "client/tray/winsparkle/installer_windows.h"

#include <windows.h>
#include <sddl.h>

#include <openssl/rand.h>

#include <utility>
#include <vector>

#include "client/tray/winsparkle/http_windows.h"
#include "client/tray/winsparkle/verify.h"

namespace vexlo::updater {
namespace {

// Downloads an installer into a folder of its own, checks it and starts it. The steps run in
// order: CreatePrivateFolder, a name from InstallerFileName, DownloadInstaller, then
// VerifiedInstaller::Prepare, which checks the file and creates its process suspended, and Run,
// which lets that process go. VerifiedInstaller owns the file, process and thread handles, and
// dropping it without Run ends the waiting process. Failed system calls are reported with the
// system's error number.
Error SystemError(const std::string& what) {
  return Error::New(what + " (error " + std::to_string(GetLastError()) + ")");
}

// "D:P(A;OICI;FA;;;<the user's SID>)": full access for the current user alone, not inherited.
Result<std::wstring> UserOnlyAcl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return SystemError("cannot read the user");
  DWORD size = 0;
  // The first call has no buffer and only reports the size needed; the second fills the buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return SystemError("cannot read the user");
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return SystemError("cannot read the user");
  }
  // The text is copied into acl because the system allocated sid, which has to be released with
  // LocalFree.
  std::wstring acl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  return acl;
}

}  // namespace

Result<std::wstring> CreatePrivateFolder() {
  auto acl = UserOnlyAcl();
  if (!acl) return acl.error();
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(acl->c_str(), SDDL_REVISION_1,
                                                            &attributes.lpSecurityDescriptor, nullptr)) {
    return SystemError("cannot make the download folder's access list");
  }
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  Result<std::wstring> made = Error::New("no temporary folder");
  // GetTempPathW gives 0 on failure and more than MAX_PATH when the path does not fit; both skip
  // the loop and leave the first error in place. Inside the loop, break is used instead of return
  // so that the access list is freed below.
  for (int attempt = 0; length > 0 && length <= MAX_PATH && attempt < 8; ++attempt) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof(random)) != 1) break;
    std::wstring folder = temp;
    folder += L"VexloUpdate-";
    for (unsigned char byte : random) {
      // Each byte gives two digits, high half first: 0xA7 becomes "a7", so eight bytes make
      // sixteen digits.
      folder += L"0123456789abcdef"[byte >> 4];
      folder += L"0123456789abcdef"[byte & 15];
    }
    // The access list is applied as the folder is created, so there is no moment with wider
    // access, and files made inside inherit it.
    if (CreateDirectoryW(folder.c_str(), &attributes)) {
      made = folder + L"\\";
      break;
    }
    made = SystemError("cannot create the download folder");
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(attributes.lpSecurityDescriptor);
  return made;
}

std::wstring InstallerFileName(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  std::string name = path.substr(path.find_last_of('/') + 1);
  bool plain = name.size() > 4 && name.size() <= 100 && name.front() != '.';
  for (char c : name) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_');
  }
  std::string extension = plain ? name.substr(name.size() - 4) : "";
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!plain || extension != ".exe") return L"VexloVPNUpdate.exe";
  // Widening char by char is right only because the name is known to be ASCII here.
  return std::wstring(name.begin(), name.end());
}

Result<void> DownloadInstaller(const std::string& url, bool allow_plain_http, std::uint64_t length,
                               const std::wstring& path,
                               const std::function<bool(std::uint64_t, std::uint64_t)>& progress) {
  // CREATE_NEW fails if the file already exists instead of writing into it, and with no sharing
  // nobody else can open it during the download.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemError("cannot create the installer's file");
  std::uint64_t received = 0;
  Error write_error;
  auto fetched = HttpGet(url, allow_plain_http, length + 1, [&](std::span<const std::uint8_t> piece, std::uint64_t) {
    DWORD written = 0;
    if (!WriteFile(file, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr) ||
        written != piece.size()) {
      // Returning false makes HttpGet report a stopped transfer, so the real cause is kept here
      // and returned in its place below.
      write_error = SystemError("cannot write the installer's file");
      return false;
    }
    received += piece.size();
    return progress(received, length);
  });
  // This must be closed before Prepare opens the file, because that open does not share writing
  // and would fail while a writer is there.
  CloseHandle(file);
  if (write_error) return write_error;
  return fetched;
}

VerifiedInstaller::~VerifiedInstaller() {
  // A process still held here was never resumed, so it is ended and not left suspended. Run clears
  // the handles, which keeps a started installer out of reach.
  if (process_) TerminateProcess(process_, 1);
  for (void* handle : {thread_, process_, file_}) {
    if (handle) CloseHandle(handle);
  }
}

VerifiedInstaller::VerifiedInstaller(VerifiedInstaller&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      process_(std::exchange(other.process_, nullptr)),
      thread_(std::exchange(other.thread_, nullptr)) {}

VerifiedInstaller& VerifiedInstaller::operator=(VerifiedInstaller&& other) noexcept {
  if (this != &other) {
    // The old handles move into gone, whose destructor ends a process that was prepared but not
    // run and closes them.
    VerifiedInstaller gone(std::move(*this));
    file_ = std::exchange(other.file_, nullptr);
    process_ = std::exchange(other.process_, nullptr);
    thread_ = std::exchange(other.thread_, nullptr);
  }
  return *this;
}

Result<VerifiedInstaller> VerifiedInstaller::Prepare(const std::wstring& path, const Enclosure& enclosure,
                                                     const std::string& public_key_pem) {
  VerifiedInstaller installer;
  // No write sharing from here on: nobody can change the file between the check and the start.
  installer.file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (installer.file_ == INVALID_HANDLE_VALUE) {
    // The destructor closes whatever is not null, and INVALID_HANDLE_VALUE is not null.
    installer.file_ = nullptr;
    return SystemError("cannot open the downloaded installer");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(installer.file_, &size)) return SystemError("cannot read the downloaded installer");
  // One byte past the announced length is enough to tell a longer file.
  std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(size.QuadPart), enclosure.Length + 1);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(wanted));
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD read = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
    if (!ReadFile(installer.file_, data.data() + done, chunk, &read, nullptr)) {
      return SystemError("cannot read the downloaded installer");
    }
    // The file ended early; the resize below drops the unfilled tail, so the check sees only bytes
    // that were read.
    if (read == 0) break;
    done += read;
  }
  data.resize(done);
  // No process is created unless this check passes; on failure the destructor of installer closes
  // the file.
  if (auto verified = VerifyInstaller(data, enclosure, public_key_pem); !verified) return verified.error();

  std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
  // Started as an update, the installer refuses to replace a newer installed version.
  std::wstring command = L"\"" + path + L"\" /UPDATE";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the modifiable string. Passing path as
  // the program too means that it is not searched for or parsed out of the command. The suspended
  // process runs none of the installer's code until Run.
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      folder.c_str(), &startup, &process)) {
    return SystemError("cannot start the installer");
  }
  installer.process_ = process.hProcess;
  installer.thread_ = process.hThread;
  return installer;
}

void VerifiedInstaller::Run() {
  // Nothing is held after a move or an earlier Run, so a second call does nothing.
  if (!process_) return;
  ResumeThread(thread_);
  for (void* handle : {thread_, process_, file_}) {
    if (handle) CloseHandle(handle);
  }
  // Without this the destructor would terminate the installer just started and close the handles
  // twice.
  thread_ = process_ = file_ = nullptr;
}

}  // namespace vexlo::updater
