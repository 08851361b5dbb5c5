/*
 * Builds the named JSON schemas that describe what the API sends and accepts. Small helpers refine
 * the http::schema builders, three group functions each return an object from schema name to
 * schema, and api_components() merges those groups with the WebSocket one. Schemas point at each
 * other by name through ref(), so a name given there has to match a key some group sets. Where it
 * can, the code reads names and values from the program's own tables and default objects instead
 * of repeating them, so those parts follow a change there. No state is kept here: each call builds
 * its result afresh.
 */
#include "api/api_schemas.hpp"

#include "config/settings.hpp"
#include "jobqueue/job.hpp"
#include "sequence/sequence_info.hpp"
#include "transcoder/presets.hpp"

// Named, so that a batch of the unity build keeps these apart from its
// other files' helpers.
namespace vexmoor::api::schema_parts {
namespace {

namespace schema = http::schema;
using schema::array_of;
using schema::boolean;
using schema::constant;
using schema::count;
using schema::integer;
using schema::nullable;
using schema::number;
using schema::record;
using schema::ref;
using schema::sometimes;
using schema::text;

// Both bounds are inclusive: 0 and 100 fit, -1 and 101 do not. Being an integer schema, it also
// refuses 99.5.
Json percent(std::string_view about) {
  Json schema = integer(about);
  schema["minimum"] = 0;
  schema["maximum"] = 100;
  return schema;
}

// Stored times are UTC without a zone: ISO 8601 without one, microseconds
// only when they are not zero.
Json timestamp(std::string_view about) {
  Json schema = text(about);
  // The fraction is all or nothing: "2024-05-01T12:00:00" and "2024-05-01T12:00:00.250000" match,
  // while ".25" or a trailing "Z" does not. A change to how times are written has to be made here
  // too.
  schema["pattern"] = "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{6})?$";
  return nullable(std::move(schema));
}

Json job_status() {
  using namespace jobqueue::status;
  // A closed set: a status added to the queue has to be added here as well, or replies carrying it
  // no longer fit their schema.
  return schema::one_of_texts({QUEUED, TRANSCODING, UPLOADING, COMPLETE, ERROR, CANCELLED},
                              "The job's status");
}

Json job_stage() {
  using namespace jobqueue::stage;
  // Unlike the status, the stage stays free text. The examples only inform the reader, so a stage
  // outside the list still fits the schema.
  Json schema = text("What the job is doing now");
  schema["examples"] = {QUEUED,
                        TRANSCODING,
                        UPLOADING_ORIGINAL,
                        UPLOADING_RAW,
                        GENERATING_THUMBNAIL,
                        UPLOADING_THUMBNAIL,
                        UPLOADING_TRANSCODED};
  return schema;
}

// SMPTE timecode: "HH:MM:SS:FF", or "HH:MM:SS;FF" when drop-frame.
Json timecode(std::string_view about) {
  Json schema = text(about);
  // Only the last separator may be a semicolon, so "01:00:00;02" matches and "01;00;00;02" does
  // not. The pattern checks the shape and not the ranges of the numbers.
  schema["pattern"] = "^\\d{2}:\\d{2}:\\d{2}[:;]\\d{2}$";
  return schema;
}

// Members every job form shares, in the order the forms list them.
std::vector<schema::Member> job_head() {
  return {{"jobId", text("The job's id")}, {"fileName", text("The input's file or folder name")}};
}

std::vector<schema::Member> job_tail() {
  // overallEta is a number of seconds, whereas the forms' own "eta" member is text such as
  // "02:30"; a client cannot treat the two alike.
  return {{"overallProgress", percent("The whole job's progress, transcode and upload")},
          {"overallEta", nullable(number("Seconds the whole job still needs; null while unknown"))},
          {"queuePosition",
           nullable(count("Where the job waits in the run order (0: next); null when not waiting"))}};
}

// The members of one form: the shared head, its own, the shared tail, then
// those it adds after the tail.
Json job_form(std::vector<schema::Member> middle, std::vector<schema::Member> last, std::string_view about) {
  // Joins the four runs of members in the order they are to be listed. QueueEntry, for instance,
  // gets 2 from the head, 5 of its own, 3 from the tail and none after it, so 10 in all.
  std::vector<schema::Member> members = job_head();
  members.insert(members.end(), middle.begin(), middle.end());
  // Held in a variable because begin() and end() must come from the same vector; two calls of
  // job_tail() would give iterators into two different ones.
  const auto tail = job_tail();
  members.insert(members.end(), tail.begin(), tail.end());
  members.insert(members.end(), last.begin(), last.end());
  return record(members, about);
}

Json job_schemas() {
  // Members used by more than one form are defined once here, so the listing, the detail and the
  // queue message cannot drift apart in type or description.
  const schema::Member size{"fileSize", count("The input's size in bytes")};
  const schema::Member status{"status", ref("JobStatus")};
  const schema::Member progress{"progress", percent("The current stage's progress")};
  const schema::Member stage{"stage", ref("JobStage")};
  const schema::Member preset{"preset", nullable(text("Quality preset: high, medium or low"))};
  const schema::Member eta{"eta", nullable(text("Time the stage still needs: MM:SS or HH:MM:SS"))};
  const schema::Member error{"error", nullable(text("Why the job failed"))};
  Json schemas = Json::object();
  schemas["JobStatus"] = job_status();
  schemas["JobStage"] = job_stage();
  schemas["JobSummary"] = job_form({size,
                                    status,
                                    progress,
                                    stage,
                                    preset,
                                    eta,
                                    error,
                                    {"createdAt", timestamp("When the job was created (UTC)")}},
                                   {}, "A job in the queue listing");
  // The fullest form, and the one that uses the run after the tail: startTimecode is listed behind
  // queuePosition, not among the form's own members.
  schemas["JobDetail"] =
      job_form({{"filePath", text("The input's path")},
                size,
                status,
                progress,
                stage,
                preset,
                {"fps", nullable(number("Frames per second of the running transcode"))},
                eta,
                error,
                {"outputPath", nullable(text("The transcoded file"))},
                {"outputSize", nullable(count("The transcoded file's size in bytes"))},
                {"createdAt", timestamp("When the job was created (UTC)")},
                {"completedAt", timestamp("When the job completed (UTC)")}},
               {{"startTimecode", nullable(timecode("A sequence job's movie start; null for videos"))}},
               "One job in detail");
  // Leaves out eta, error and the creation time, so a client that needs them has to take them from
  // the summary or the detail.
  schemas["QueueEntry"] =
      job_form({size, status, progress, stage, preset}, {}, "A job in the WebSocket queue message");
  schemas["QueueListing"] =
      record({{"jobs", array_of(ref("JobSummary"), "Every job, newest first")},
              {"paused", boolean("Whether the worker waits before starting the next job")}});
  // The key here is "job_id", while the job forms spell it "jobId". Clients see both spellings, so
  // neither can be changed to match the other without breaking them.
  schemas["TranscodeResponse"] =
      record({{"job_id", text("The new job's id")}, {"status", constant("queued")}}, "A job was created");
  // Each member may be missing or null. `sometimes` covers the missing key and nullable() the null
  // value; dropping either one would narrow what the schema accepts.
  schemas["JobSettings"] = schema::open_record(
      {{"preset", nullable(text("Quality preset; the quality default when absent")), sometimes},
       {"crf", nullable(integer("Constant rate factor; the quality default when absent")), sometimes},
       {"maxWidth", nullable(integer("Largest width; the quality default when absent")), sometimes},
       {"maxHeight", nullable(integer("Largest height; the quality default when absent")), sometimes}},
      "Per-job settings; a value of another type fails the job's creation (500)");
  return schemas;
}

template <std::size_t N>
Json exact_list(const std::string_view (&values)[N]) {
  // The array is taken by reference so that N is deduced and the loop covers exactly its elements;
  // a plain pointer would not compile. The result is a constant, so a reply fits only with the
  // same values in the same order.
  Json list = Json::array();
  for (std::string_view value : values) list.push_back(value);
  return constant(std::move(list));
}

Json frame_range() {
  Json missing = array_of(integer(), "The first missing frame numbers");
  // The list of missing frames is capped but missingCount is not, so the count may exceed the
  // list's length and must not be derived from it. Frames 1 to 10 without 4 and 7 give count 8,
  // expectedCount 10, missing [4, 7] and missingCount 2.
  missing["maxItems"] = sequence::MISSING_LISTED;
  return record({{"first", integer("First frame number")},
                 {"last", integer("Last frame number")},
                 {"count", count("Frame files found")},
                 {"expectedCount", integer("Frames from first to last")},
                 {"missing", std::move(missing)},
                 {"missingCount", count("Every missing frame number")},
                 {"hasGaps", boolean()},
                 {"missingPercentage", number()},
                 {"padding", integer("Digits of the frame number")}});
}

// Seconds at each standard rate, by the rates the JSON form itself lists.
Json durations() {
  std::vector<schema::Member> rates;
  // A default SequenceInfo is enough, since only the keys are used and the seconds are ignored.
  // The object is copied into a variable because items() refers to the value it walks, and the
  // temporary from to_dict() would be gone before the loop body ran.
  const Json listed = sequence::SequenceInfo{}.to_dict()["durationAtFps"];
  for (const auto& [rate, seconds] : listed.items()) rates.push_back({rate, number()});
  return record(rates, "Seconds the frames last at each standard rate");
}

Json sequence_info() {
  const Json audio =
      record({{"path", text()}, {"format", text("Extension without its dot")}, {"size", count()}});
  // Members without `sometimes` are expected in every reply, even when probing failed: width and
  // height are then 0 and pixelFormat is empty, not absent. The start timecode is not nullable
  // here, unlike the one in JobDetail, which is null for videos.
  return record(
      {{"directory", text("The frames' folder")},
       {"prefix", text("Name text before the frame number")},
       {"suffix", text("Extension, lower case, dot included")},
       {"padding", integer()},
       {"pattern", text("printf-style frame name")},
       {"patternAbs", text("The folder joined with the pattern")},
       {"frameRange", frame_range()},
       {"colorSpace", schema::one_of_texts({"linear", "log", "srgb"})},
       {"isLinear", boolean()},
       {"isLog", boolean()},
       {"width", count("0 when the frames could not be probed")},
       {"height", count("0 when the frames could not be probed")},
       {"pixelFormat", text("Empty when the frames could not be probed")},
       {"bitDepth", integer()},
       {"audioTracks", array_of(audio, "Audio files beside the frames, by name")},
       {"totalSize", count("Bytes of all frame files")},
       {"samplePath", text("The frame with the lowest number")},
       {"durationAtFps", durations()},
       {"layers", array_of(text(), "EXR only: the layers a job can choose, the beauty pass first"),
        sometimes},
       {"dpxTransfer",
        schema::one_of_texts({"log", "linear", "video"}, "DPX only: how \"auto\" reads the colour"),
        sometimes},
       {"error", text("Why these frames cannot become a movie"), sometimes},
       {"ocioColorSpace",
        nullable(text("The colour space a job would read the frames in (only with an OpenColorIO config)")),
        sometimes},
       {"startTimecode", timecode("Where a movie of these frames starts at the default frame rate")}},
      "A detected image sequence");
}

Json codec_list() {
  std::vector<schema::Member> codecs;
  // One shape serves every codec; only the keys differ. They come from the preset table, so a
  // preset added there appears here without an edit.
  const Json preset = record({{"name", text("Display name")},
                              {"codec", text()},
                              {"container", text()},
                              {"description", text()},
                              {"supportsAlpha", boolean()}});
  for (const auto& codec : transcoder::SEQUENCE_CODEC_PRESETS)
    codecs.push_back({std::string(codec.codec), preset});
  return record({{"codecs", record(codecs, "The codecs of image-sequence movies, by key")}});
}

Json color_config() {
  const Json space = record({{"name", text()}, {"family", text()}, {"description", text()}});
  const Json display = record({{"name", text()}, {"views", array_of(text())}});
  const Json summary = record({{"config", text("The config's path")},
                               {"colorSpaces", array_of(space, "In the config's order")},
                               {"displays", array_of(display, "Active displays and their views")},
                               {"defaults", record({{"display", text()}, {"view", text()}})}},
                              "What the active OpenColorIO config offers");
  // Two members tell the four shapes apart. "config" is null in the first two and text in the last
  // two; "error" appears in the second and third only. A null config without an error therefore
  // means that none is active, and a text config without an error is the full summary.
  return schema::one_of(
      {record({{"config", constant(nullptr)}}, "No config is active"),
       record({{"config", constant(nullptr)}, {"error", text()}}, "This build has no colour management"),
       record({{"config", text()}, {"error", text()}}, "The active config cannot be read"), summary});
}

Json sequence_schemas() {
  Json schemas = Json::object();
  schemas["SequenceInfo"] = sequence_info();
  schemas["SequenceCodecs"] = codec_list();
  // These four lists are fixed by value, so the schema states the very extensions the program's
  // tables hold and changes with them.
  schemas["SequenceFormats"] = record({{"linear", exact_list(sequence::LINEAR_FORMATS)},
                                       {"log", exact_list(sequence::LOG_FORMATS)},
                                       {"standard", exact_list(sequence::STANDARD_FORMATS)},
                                       {"audio", exact_list(sequence::AUDIO_FORMATS)}});
  schemas["ColorConfig"] = color_config();
  return schemas;
}

// A settings value as the file and GET /settings hold it: kept as it was
// given, so only the factory value tells its usual type.
Json stored_value(const Json& factory) {
  // No type is demanded, because a value of an unusual type is stored as it came and must still
  // fit when read back. The default is there as a hint, not as a constraint.
  Json schema = schema::any("Kept as given; the default is the factory value");
  schema["default"] = factory;
  return schema;
}

Json settings_document() {
  // The factory document is made by the same function that produces the file's JSON, so a setting
  // added there shows up in this schema by itself.
  const Json factory = config::to_file_json(config::Settings{});
  std::vector<schema::Member> members;
  for (const auto& [key, value] : factory.items()) {
    // The walk goes one level deep. A value that is not an object becomes a member directly; an
    // object is taken as a section, and whatever its members hold is described as a plain stored
    // value, even a nested object.
    if (!value.is_object()) {
      members.push_back({key, stored_value(value)});
      continue;
    }
    std::vector<schema::Member> section;
    for (const auto& [name, member] : value.items()) section.push_back({name, stored_value(member)});
    members.push_back({key, record(section)});
  }
  return record(members, "The user's settings, as the configuration file holds them");
}

Json keyframe_interval() {
  Json frames =
      integer("Frames from one keyframe to the next in H.264 and H.265 movies; null: one second's worth");
  // One is the smallest interval, so 0 is refused; null, not 0, asks for the one-second default.
  // The settings update and the sequence settings both use this schema and so accept the same
  // values.
  frames["minimum"] = 1;
  return nullable(std::move(frames));
}

Json settings_update() {
  // Serves only to list the image-sequence defaults by name. It is const, so the lookup of
  // "imageSequence" below cannot create the section: the factory document must already contain it.
  const Json factory = config::to_file_json(config::Settings{});
  // The defaults PUT /settings checks before storing; the others are kept as given.
  const Json checked = {{"keyframeInterval", keyframe_interval()},
                        {"burnInTimecode", boolean("The burn-in writes SMPTE timecode")}};
  // Each factory name takes its strict schema from `checked` if it is there and the untyped
  // stored_value() otherwise. So keyframeInterval has to be null or an integer from 1, while a
  // default not named in `checked` may be of any type. A name in `checked` that the factory
  // section lacks would never reach the schema.
  std::vector<schema::Member> sequence_defaults;
  for (const auto& [name, value] : factory["imageSequence"].items())
    sequence_defaults.push_back(
        {name, checked.contains(name) ? checked[name] : stored_value(value), sometimes});
  // Null is accepted for each member as well as absence, since both mean "leave this one alone"; a
  // client may send its whole form with nulls in the untouched fields.
  const Json quality = schema::open_record({{"preset", nullable(text()), sometimes},
                                            {"crf", nullable(integer()), sometimes},
                                            {"maxWidth", nullable(integer()), sometimes},
                                            {"maxHeight", nullable(integer()), sometimes}});
  const Json image_sequence = schema::open_record(sequence_defaults);
  // The sections themselves are nullable too, so {"quality": null} fits just as {} does. useGpu
  // and the other single values sit beside the sections at the top level.
  return schema::open_record(
      {{"quality", schema::about(nullable(quality), "Changes to the video quality defaults"), sometimes},
       {"imageSequence", schema::about(nullable(image_sequence), "Changes to the image-sequence defaults"),
        sometimes},
       {"useGpu", nullable(boolean("Whether hardware encoders may be used")), sometimes},
       {"cpuThreads", nullable(text("CPU threads, such as \"auto\"")), sometimes},
       {"background", nullable(boolean("FFmpeg at the lowest priority")), sometimes},
       {"ocioConfig", nullable(text("OpenColorIO config of sequences (empty: $OCIO)")), sometimes},
       {"hdrToneMapping", nullable(boolean("HDR videos become BT.709 SDR")), sometimes}},
      "Members to change; absent and null members, and empty sections, leave a setting as it is");
}

Json positive(std::string_view about) {
  Json schema = number(about);
  // The bound is exclusive: 0 itself is refused, while 0.5 or 23.976 fits. A plain minimum of 0
  // would let a zero frame rate or gamma through.
  schema["exclusiveMinimum"] = 0;
  return schema;
}

// A slate frame before the first picture; texts without control characters.
Json slate() {
  Json line = text();
  // Refuses U+0000 to U+001F and U+007F, so a tab or line feed inside a line does not fit, while
  // an empty string does. The doubled backslashes leave the escapes to the regular expression
  // instead of putting the characters themselves into the schema.
  line["pattern"] = "^[^\\u0000-\\u001f\\u007f]*$";
  // Captures `line` by reference, which is fine only because the lambda is used within this
  // function. `line` must keep its pattern and stay undescribed, as the notes below use it too.
  const auto member = [&line](std::string_view about) { return nullable(schema::about(line, about)); };
  // The single-string form uses plain text() because line feeds separate its lines; the items of
  // the list form use `line`, which forbids them. So "a\nb" and ["a", "b"] both fit, and ["a\nb"]
  // does not.
  const Json notes = {{"anyOf", Json::array({text(), schema::array_of(line), {{"type", "null"}}})},
                      {"description", "One line per line feed, or a list of lines"}};
  return schema::open_record({{"shot", member("Unset: the sequence's name"), sometimes},
                              {"version", member("Version"), sometimes},
                              {"artist", member("Artist"), sometimes},
                              {"date", member("Unset: the day of the transcode"), sometimes},
                              {"notes", notes, sometimes}},
                             "A slate frame before the first picture");
}

Json sequence_settings() {
  Json burn_in_text = nullable(text("Text burned in beside the frame counter"));
  // Set after nullable() was applied, yet null still fits: in JSON Schema a pattern constrains
  // strings only. The expression is the one the slate's lines use, and the two should change
  // together.
  burn_in_text["pattern"] = "^[^\\u0000-\\u001f\\u007f]*$";
  Json codec = text("A key of GET /sequence/codecs");
  // push_back() on a key that does not exist yet turns its null value into an array, so no empty
  // list has to be set first. These are examples only; the schema itself does not refuse another
  // codec name.
  for (const auto& preset : transcoder::SEQUENCE_CODEC_PRESETS) codec["examples"].push_back(preset.codec);
  const auto name = [](std::string_view about) { return nullable(text(about)); };
  // Every key may be absent, but not every one may be null: startFrame, crf and lutPath accept
  // null, whereas fps, codec and useAudio need a real value once they are sent. For crf and the
  // two size limits, 0 means the same as null.
  return schema::open_record(
      {{"fps", positive("Frame rate"), sometimes},
       {"startFrame", nullable(integer()), sometimes},
       {"endFrame", nullable(integer()), sometimes},
       {"codec", std::move(codec), sometimes},
       {"container", text("File extension, letters and digits (ignored by ProRes and DNxHR)"), sometimes},
       {"preset", text("high, medium or low"), sometimes},
       {"crf", nullable(integer("0 or null: the codec's own quality")), sometimes},
       {"maxWidth", nullable(integer("0 or null: no limit")), sometimes},
       {"maxHeight", nullable(integer("0 or null: no limit")), sometimes},
       {"gamma", positive("Display gamma of linear frames"), sometimes},
       {"applyGamma", nullable(boolean("null: decided by the format")), sometimes},
       {"premultiply", boolean(), sometimes},
       {"lutPath", name("A .cube, .3dl or .csp file"), sometimes},
       {"logConversion", text("auto, cineon, slog2, slog3, logc or none"), sometimes},
       {"useAudio", boolean(), sometimes},
       {"audioOffset", number("Seconds"), sometimes},
       {"burnInTc", boolean("Burn in the frame counter"), sometimes},
       {"burnInText", std::move(burn_in_text), sometimes},
       {"scaler", text("lanczos, bicubic, bilinear or spline36"), sometimes},
       {"inputColorSpace", name("Colour space of the frames (needs an OpenColorIO config)"), sometimes},
       {"display", name("Display of the config (needs an OpenColorIO config)"), sometimes},
       {"view", name("View of the config (needs an OpenColorIO config)"), sometimes},
       {"layer", name("EXR layer or part to read; unset: the beauty pass"), sometimes},
       {"burnInTimecode", boolean("The burn-in writes each frame's SMPTE timecode"), sometimes},
       {"keyframeInterval", keyframe_interval(), sometimes},
       {"slate", nullable(slate()), sometimes}},
      "Sequence settings; absent keys take the image-sequence defaults");
}

Json settings_schemas() {
  // Three views of related data: the stored document with untyped values, the partial update of
  // it, and the settings sent for one sequence job. A new image-sequence default reaches the first
  // two through the factory settings, but the third is written by hand and needs its own entry.
  Json schemas = Json::object();
  schemas["SettingsDocument"] = settings_document();
  schemas["SettingsUpdate"] = settings_update();
  schemas["SequenceSettings"] = sequence_settings();
  return schemas;
}

}  // namespace
}  // namespace vexmoor::api::schema_parts

namespace vexmoor::api {

Json api_components() {
  using namespace schema_parts;
  Json all = Json::object();
  // Groups are merged by assignment, so if two of them used the same name the later group would
  // silently win; names have to be unique across all four. Each group is a named element of the
  // list and lives through the inner loop, which items() depends on.
  for (const Json& group : {job_schemas(), sequence_schemas(), settings_schemas(), websocket_schemas()})
    for (const auto& [name, schema] : group.items()) all[name] = schema;
  return all;
}

}  // namespace vexmoor::api
