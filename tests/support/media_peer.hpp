#pragma once
// Starts the stand-in media service, S3-compatible object storage and the
// fault-injecting storage proxy (tests/peers/media_peer.js) as one Node.js
// child process on free loopback ports, and drives it through its control
// port. Needs the peers' packages: run scripts/setup-test-peers.sh once.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexmoor::testing {

class MediaPeer {
 public:
  struct Options {
    bool https = false;                // the media service serves HTTPS with a throwaway CA (see ca_file())
    bool https_storage = false;        // the storage proxy, and so the presigned URLs, too
    std::string token = "peer-token";  // empty: every request is refused with 401
    std::optional<std::uint64_t> multipart_threshold;  // bytes; the peer's default is 100 MiB
  };

  // How the proxy answers a storage PUT. Faults queue per target and apply in
  // the order added; each applies to `times` requests, then requests pass.
  struct Fault {
    enum class Kind {
      status,              // answer `status` (and `body`) without storing anything
      status_after_store,  // store the bytes, then answer `status` instead of 200, ETag kept
      etag_in_body,        // store; answer 200 without an ETag header, body {"etag": "<etag>"}
      no_etag,             // store; answer 200 without an ETag header and with an empty body
      cut,                 // read `after_bytes` of the body, then drop the connection unanswered
      stall,               // read the body and never answer, until the client gives up
      delay,               // wait `delay_ms`, then pass through
      flip,                // pass through with the body's first byte inverted
    };
    Kind kind = Kind::status;
    int status = 500;
    int times = 1;  // negative: every matching request
    std::uint64_t after_bytes = 0;
    int delay_ms = 0;
    std::optional<std::string> body;  // status: answer body; default an S3-style XML error

    static Fault answer(int status, int times = 1);
    static Fault stored_then(int status, int times = 1);
    static Fault etag_in_json(int times = 1);
    static Fault without_etag(int times = 1);
    static Fault cut_after(std::uint64_t bytes, int times = 1);
    static Fault stalled(int times = 1);
    static Fault delayed(int ms, int times = 1);
    static Fault flipped(int times = 1);
  };

  // One request the storage proxy received.
  struct ProxyRequest {
    int seq = 0;
    std::string method;
    std::string path;                // without the query
    std::string key;                 // object key, decoded
    std::optional<int> part_number;  // nullopt for a single PUT
    std::string upload_id;
    std::map<std::string, std::string> headers;  // lower-case names, as received
    double received_ms = 0;                      // wall clock, milliseconds since the epoch
    double completed_ms = 0;                     // when the exchange ended; 0 while open
    int status = 0;       // status answered; 0 when none was (cut, stalled, client gone)
    std::string etag;     // ETag storage gave, before any fault removed it
    std::string fault;    // kind of fault applied, empty for none
    std::string outcome;  // answered, cut, stalled, closed_before_answer, upstream_error, pending
    std::uint64_t bytes_received = 0;
    int in_flight = 0;  // proxy requests open when this one arrived, itself included
    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
  };

  // One request the media service received, body exactly as sent.
  struct MediaRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status = 0;
    std::string answer;
    double received_ms = 0;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
  };

  struct Asset {
    std::string asset_id;
    std::string task_id;
    std::string category;  // RAW, THUMBNAIL, TRANSCODED
    std::string file_name;
    std::uint64_t file_size = 0;
    std::string content_type;
    std::string s3_key;
    std::string strategy;  // SINGLE or MULTIPART: what the service chose
    int part_count = 0;
    bool confirmed = false;
    std::optional<std::string> project_id;
    std::optional<std::string> playlist_id;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<double> duration;
    nlohmann::json meta_data;  // null when none was sent
  };

  struct Task {
    std::string task_id;
    std::vector<std::string> asset_ids;  // in the order they were initiated
  };

  struct ObjectCheck {
    bool identical = false;  // same size and SHA-256
    bool stored_exists = false;
    std::uint64_t stored_size = 0;
    std::uint64_t local_size = 0;
    std::string stored_sha256;
    std::string local_sha256;
  };

  // Starts the peer and waits (up to 30 s) for it to listen; throws with its
  // error output when it does not.
  explicit MediaPeer(Options options);
  MediaPeer() : MediaPeer(Options{}) {}
  // Stops the peer (SIGTERM, then SIGKILL); it removes its own files.
  ~MediaPeer();
  MediaPeer(const MediaPeer&) = delete;
  MediaPeer& operator=(const MediaPeer&) = delete;

  // Base URL of the media service, ".../api/v1" without a trailing slash.
  const std::string& api_url() const { return api_url_; }
  int api_port() const { return api_port_; }
  // Where presigned URLs point: the proxy in front of storage.
  const std::string& proxy_url() const { return proxy_url_; }
  int proxy_port() const { return proxy_port_; }
  // Storage itself, bypassing the proxy (no faults, no signature check).
  const std::string& storage_url() const { return storage_url_; }
  int admin_port() const { return admin_port_; }
  const std::string& token() const { return token_; }
  // HTTPS mode only: the CA that signed the servers, and an unrelated one.
  const std::optional<std::filesystem::path>& ca_file() const { return ca_file_; }
  const std::optional<std::filesystem::path>& other_ca_file() const { return other_ca_file_; }
  // The whole ready line, for anything not wrapped here.
  const nlohmann::json& ready_info() const { return info_; }

  // Bearer token the service accepts from now on; empty refuses everything.
  void set_token(const std::string& token);
  // Files larger than this (bytes) get the multipart transfer.
  void set_multipart_threshold(std::uint64_t bytes);
  // Strategy text of single-transfer answers; nullopt leaves the key out.
  void set_single_strategy(const std::optional<std::string>& name);
  // Hands out `count` part descriptors past the end of the file.
  void set_extra_parts(int count);
  // Hands out the part descriptors last part first.
  void set_reverse_parts(bool reverse);

  // Queues a fault for the PUTs of one part number (counting from 1).
  void add_part_fault(int part_number, const Fault& fault);
  void add_single_fault(const Fault& fault);  // the single-transfer PUT
  void add_fault_any(const Fault& fault);     // whichever PUT comes next
  void clear_faults();                        // drops the faults not yet used

  // Changes the next `times` answers of "upload" or "confirm": a status (and
  // body) of their own, or keys set in / removed from the normal answer.
  void override_answer(const std::string& endpoint, std::optional<int> status,
                       std::optional<std::string> body, const nlohmann::json& set = nlohmann::json::object(),
                       const std::vector<std::string>& remove = {}, int times = 1);
  // The next `times` requests to "upload" or "confirm" are read and never
  // answered; each waits until its client gives up.
  void stall_answer(const std::string& endpoint, int times = 1);
  void clear_overrides();

  // Requests the proxy received, oldest first.
  std::vector<ProxyRequest> proxy_requests() const;
  std::vector<ProxyRequest> part_requests(int part_number) const;
  std::vector<ProxyRequest> single_requests() const;  // requests without a part number
  // endpoint: "upload", "confirm" or empty for all.
  std::vector<MediaRequest> media_requests(const std::string& endpoint = "") const;
  void clear_requests();  // empties both request logs

  // Assets and tasks the service created, in creation order.
  std::vector<Asset> assets() const;
  std::optional<Asset> asset(const std::string& asset_id) const;
  std::vector<Task> tasks() const;
  // Compares the object stored for an asset with a local file.
  ObjectCheck compare_object(const std::string& asset_id, const std::filesystem::path& file) const;

  // Back to the start options; forgets faults, overrides, logs, tasks, assets.
  void reset();

  // Raw control call; throws unless the answer is 200.
  nlohmann::json admin(const std::string& method, const std::string& target,
                       const nlohmann::json& body = nullptr) const;
  // What the peer wrote to standard error so far.
  std::string error_output() const;
  pid_t pid() const { return pid_; }

 private:
  void add_fault(const nlohmann::json& target, const Fault& fault);
  void stop();

  std::filesystem::path work_dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  nlohmann::json info_;
  std::string api_url_, proxy_url_, storage_url_, token_;
  int api_port_ = 0, proxy_port_ = 0, admin_port_ = 0;
  std::optional<std::filesystem::path> ca_file_, other_ca_file_;
};

}  // namespace vexmoor::testing
