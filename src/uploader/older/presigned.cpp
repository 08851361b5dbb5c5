/*
 * Builds the JSON requests of the playlist road and sends them to the media service. The request
 * functions fill a body and a path, then hand both to one shared POST helper, with an Exchange
 * saying which statuses count as success, whether a token must be present and whether the answer
 * is parsed. For a small file, the upload entry has to come first, because its identifier forms
 * both the storage key and the path of the signing request. No state is kept between calls;
 * settings are read again for each request.
 */
#include "uploader/older/presigned.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "uploader/http_client.hpp"
#include "uploader/media_upload.hpp"
#include "uploader/mime_types.hpp"
#include "uploader/upload_support.hpp"

namespace vexmoor::uploader::presigned {
namespace {

using detail::member_or_null;

// The first of the keys that is present and not null.
struct Exchange {
  // Has no default, so each caller names its own; members left out of the designated initializer
  // keep the defaults below.
  const char* failure;  // prefix of the refusal's failure text
  std::vector<int> accepted = {200, 201};
  bool needs_token = true;
  bool parse_answer = true;
};

// One POST of a JSON body to the media service in a pool of its own.
Task<Json> post(std::string path, Json body, Exchange exchange) {
  // Read per request, so a changed token or base URL counts from the next call on.
  const auto& settings = config::get_settings();
  if (exchange.needs_token && !settings.has_token())
    throw InvalidValueFailure("Authentication token not available");
  HttpRequest request;
  request.method = "POST";
  request.url = settings.api_url + path;
  // The fallback matters only when needs_token is false: the header then goes out as "Bearer "
  // with nothing after it.
  request.headers = {{"Authorization", "Bearer " + settings.auth_token.value_or("")},
                     {"Content-Type", "application/json"}};
  // A file name on disk need not be UTF-8; it goes out with U+FFFD in its place.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto sending = request_once(std::move(request));
  const HttpResponse response = co_await std::move(sending);
  if (std::find(exchange.accepted.begin(), exchange.accepted.end(), response.status) ==
      exchange.accepted.end()) {
    // The status is judged before any parsing, so a refusal with a non-JSON body still reports its
    // status and text.
    throw RuntimeFailure(
        fmt::format("{}: {} - {}", exchange.failure, response.status, to_valid_utf8(response.body)));
  }
  // A null value stands for success here; the body is not looked at, so an empty or non-JSON one
  // does no harm.
  if (!exchange.parse_answer) co_return Json();
  try {
    co_return Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    throw RuntimeFailure(fmt::format("Invalid JSON answer from the media service: {}", e.what()));
  }
}

}  // namespace

// The table is built on the first call and shared by later ones.
std::string get_mime_type(const std::string& file_path) {
  // The video rows of the full table: images, .mts and .vob are not
  // announced with their type on this road.
  static const MimeTable table = MimeTable::only({".mp4", ".mov", ".avi", ".mkv", ".webm", ".m4v", ".mpg",
                                                  ".mpeg", ".wmv", ".flv", ".3gp", ".mxf", ".ts", ".prores"});
  return table.type_of(file_path);
}

Task<Json> create_upload_entry(std::string file_name, std::int64_t width, std::int64_t height,
                               std::string fps, std::string project_id, std::string playlist_id,
                               std::string media_type) {
  Json item = Json::object();
  item["file_name"] = file_name;
  item["width"] = width;
  item["height"] = height;
  item["fps"] = fps;
  Json body = Json::object();
  // Json::array keeps this a list even with a single element; the service gets one item per call.
  body["items"] = Json::array({std::move(item)});
  body["project_id"] = project_id;
  body["playlist_id"] = playlist_id;
  // The media type enters the query as it stands, without escaping, so it must already be fit for
  // a URL.
  std::string path = "/uploads/entry-datas?media_type=" + media_type;
  Exchange exchange{.failure = "Failed to create upload entry"};
  co_return co_await post(std::move(path), std::move(body), std::move(exchange));
}

Task<Json> generate_presigned_url(std::string upload_id, std::string file_key, std::string file_type) {
  Json body = Json::object();
  body["file_key"] = file_key;
  body["file_type"] = file_type;
  std::string path = "/uploads/generate-presigned-url/" + upload_id;
  Exchange exchange{.failure = "Failed to generate presigned URL"};
  co_return co_await post(std::move(path), std::move(body), std::move(exchange));
}

Task<Json> get_presigned_url(std::string file_name, std::string file_type, std::string playlist_id,
                             std::string project_id, std::int64_t width, std::int64_t height,
                             std::string fps) {
  // Arguments are named first throughout: g++ 12 may destroy temporaries
  // made inside a co_await expression twice.
  std::string media_type = "VIDEO";
  // The file name is copied, not moved, because the storage key below is still built from it.
  const Json entry =
      co_await create_upload_entry(file_name, width, height, std::move(fps), std::move(project_id),
                                   std::move(playlist_id), std::move(media_type));
  const Json& items = member_or_null(entry, "items");
  // Both tests must come before front(), which is undefined on an empty array.
  if (!items.is_array() || items.empty()) throw RuntimeFailure("No upload entry created");
  // Kept as JSON so the result returns the identifier in the type the service used; only the key
  // and the path need it as text.
  const Json upload_id = member_or_null(items.front(), "upload_id");
  if (upload_id.is_null()) throw RuntimeFailure("No upload_id in response");

  // Identifier "u7" and file "clip.mov" give "uploads/u7/clip.mov". This same key is signed and
  // returned, so the two cannot differ.
  const std::string file_key = fmt::format("uploads/{}/{}", id_text(upload_id), file_name);
  std::string upload_text = id_text(upload_id);
  const Json signed_url =
      co_await generate_presigned_url(std::move(upload_text), file_key, std::move(file_type));
  // An answer with neither name is not refused here, so the caller has to check the URL before
  // using it.
  const Json& url = detail::first_given(signed_url, {"presigned_url", "url"});

  Json target = Json::object();
  target["upload_id"] = upload_id;
  // URL and key are each stored under two spellings; change both together, or readers of one will
  // see a different value.
  target["uploadUrl"] = url;
  target["upload_url"] = url;
  target["fileKey"] = file_key;
  target["file_key"] = file_key;
  co_return target;
}

Task<Json> initiate_multipart_upload(std::string file_name, std::string file_type, std::int64_t file_size,
                                     std::string playlist_id, std::string project_id) {
  Json body = Json::object();
  body["file_name"] = file_name;
  body["content_type"] = file_type;
  body["file_size"] = file_size;
  body["project_id"] = project_id;
  body["playlist_id"] = playlist_id;
  std::string path = "/multipart-upload/initiate";
  Exchange exchange{.failure = "Failed to initiate multipart upload"};
  co_return co_await post(std::move(path), std::move(body), std::move(exchange));
}

// Rebuilds each part with just its number and ETag: {"partNumber": 3, "etag": "abc", "size": 5}
// becomes {"part_number": 3, "etag": "abc"}. The order is kept as given and not sorted, so the
// caller must pass the parts in ascending order. Anything but an array is sent as an empty list.
Task<Json> complete_multipart_upload(std::string multipart_upload_id, Json parts) {
  Json listed = Json::array();
  if (parts.is_array()) {
    for (const Json& part : parts) {
      Json entry = Json::object();
      entry["part_number"] = detail::first_given(part, {"part_number", "partNumber"});
      entry["etag"] = member_or_null(part, "etag");
      listed.push_back(std::move(entry));
    }
  }
  Json body = Json::object();
  body["parts"] = std::move(listed);
  std::string path = "/multipart-upload/" + multipart_upload_id + "/complete";
  // The answer is not needed: a 200 means the object exists.
  Exchange exchange{
      .failure = "Failed to complete multipart upload", .accepted = {200}, .parse_answer = false};
  co_return co_await post(std::move(path), std::move(body), std::move(exchange));
}

Task<Json> create_media_record(std::string playlist_id, std::string file_name, std::string original_key,
                               std::optional<std::string> transcoded_key, std::int64_t file_size,
                               MediaDetails details) {
  // Keeps the key in the body with an explicit null when the value is absent, unlike the two
  // helpers below, which leave the key out.
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(); };
  Json body = Json::object();
  body["name"] = file_name;
  body["originalKey"] = original_key;
  body["transcodedKey"] = or_null(transcoded_key);
  body["fileSize"] = file_size;
  body["duration"] = or_null(details.duration);
  body["width"] = or_null(details.width);
  body["height"] = or_null(details.height);
  body["fps"] = or_null(details.fps);
  // Set without looking at storage, so the files behind the keys should be uploaded before this
  // call.
  body["status"] = "ready";
  const auto text_if_set = [&body](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) body[key] = *value;
  };
  // Zero counts as unknown: a bit rate of 0 sends no "bitRate" at all, while a width of 0 above
  // still goes out as 0.
  const auto number_if_set = [&body](const char* key, const std::optional<std::int64_t>& value) {
    if (value && *value != 0) body[key] = *value;
  };
  text_if_set("thumbnailKey", details.thumbnail_key);
  text_if_set("codec", details.codec);
  number_if_set("bitRate", details.bit_rate);
  text_if_set("pixelFormat", details.pixel_format);
  text_if_set("audioCodec", details.audio_codec);
  number_if_set("audioSampleRate", details.audio_sample_rate);
  number_if_set("audioChannels", details.audio_channels);

  std::string path = "/playlists/" + playlist_id + "/media";
  // The token is not tested here: the requests before this one in the flow
  // did, and a token removed since goes out empty for the service to refuse.
  Exchange exchange{.failure = "Failed to create media record", .needs_token = false};
  const Json answer = co_await post(std::move(path), std::move(body), std::move(exchange));
  co_return detail::first_given(answer, {"id", "mediaId"});
}

}  // namespace vexmoor::uploader::presigned
