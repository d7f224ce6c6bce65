// The GStreamer element's cost per frame beside the detector's own
// (process_frame at the same size): the photo frame pushed through
// appsrc ! facescan ! appsink, so the figure holds the copy into packed RGB,
// the metas, the message and the two thread hand-overs a pipeline adds.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/gstvideometa.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "detector/process_frame.h"

namespace facescan::bench {
namespace {

// The bench photo frame (bottom-up BGR) as the top-down RGB rows a
// pipeline carries.
std::vector<uint8_t> topDownRgb(const std::vector<uint8_t>& frame, int w, int h) {
    std::vector<uint8_t> rgb(frame.size());
    for (int y = 0; y < h; ++y) {
        const uint8_t* from = frame.data() + size_t(h - 1 - y) * size_t(w) * 3;
        uint8_t* to = rgb.data() + size_t(y) * size_t(w) * 3;
        for (int x = 0; x < w; ++x) {
            to[3 * x] = from[3 * x + 2];
            to[3 * x + 1] = from[3 * x + 1];
            to[3 * x + 2] = from[3 * x];
        }
    }
    return rgb;
}

// What process_frame finds on the same frame: the element must find as many.
int detectorFaces(int w, int h) {
    std::vector<uint8_t> frame = photoFrame(w, h);
    FrameTrace trace{};
    int firstStageCount = 0;
    processFrame(loadedDetector(), frame.data(), w, h, firstStageCount, 0, &trace);
    return trace.detections;
}

int regionCount(GstBuffer* buffer) {
    int count = 0;
    gpointer state = nullptr;
    while (gst_buffer_iterate_meta_filtered(buffer, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) ++count;
    return count;
}

GstElement* elementPipeline(int w, int h) {
    const std::string description =
        "appsrc name=src format=time caps=video/x-raw,format=RGB,width=" + std::to_string(w) +
        ",height=" + std::to_string(h) + ",framerate=30/1 ! facescan model=" FACESCAN_BENCH_MODEL
        " ! appsink name=sink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        g_clear_error(&error);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

bool loadPlugin() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(FACESCAN_BENCH_GST_PLUGIN, &error);
    g_clear_error(&error);
    if (plugin == nullptr) return false;
    gst_object_unref(plugin);
    return true;
}

void elementFrame(benchmark::State& state, int w, int h) {
    static const bool loaded = loadPlugin();
    GstElement* pipeline = loaded ? elementPipeline(w, h) : nullptr;
    if (pipeline == nullptr) {
        state.SkipWithError("the facescan element cannot be made");
        return;
    }
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const std::vector<uint8_t> rgb = topDownRgb(photoFrame(w, h), w, h);
    int faces = -1;
    GstClockTime pts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        GstBuffer* buffer = gst_buffer_new_memdup(rgb.data(), rgb.size());
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        pts += GST_SECOND / 30;
        state.ResumeTiming();
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (sample == nullptr) {
            state.SkipWithError("the pipeline stopped");
            break;
        }
        faces = regionCount(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    if (faces != detectorFaces(w, h)) {
        state.SkipWithError("the element found other faces than the detector");
        return;
    }
    state.counters["faces"] = faces;
}

// The work is done on the pipeline's threads, so only the wall clock tells.
bool registerElementFrames() {
    for (const FrameSize& size : kFrameSizes) {
        benchmark::RegisterBenchmark("gst_element", [size](benchmark::State& state) {
            elementFrame(state, size.width, size.height);
        })->Args({size.width, size.height})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
    return true;
}

const bool registered = registerElementFrames();

} // namespace
} // namespace facescan::bench
