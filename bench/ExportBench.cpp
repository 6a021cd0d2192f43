// Writes the bundled screen recording (15 fps, 720 px wide, 60 frames) as APNG with our writer and
// with FFmpeg's apng encoder + muxer, and as MP4. Counters: output bytes and frames per second.
//   build-*/bench/velko_export_bench --benchmark_min_time=2
#include "Export/MovieWriters.h"
#include "GIF/MemoryFrames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

using namespace VelkoCore;

namespace {

constexpr int width = 720, height = 404, frameCount = 60;

const MemoryFrames& sampleFrames()
{
    static const MemoryFrames frames = [] {
        const std::string command = std::string("ffmpeg -v error -i '") + VELKO_SAMPLE +
                                    "' -vf fps=15,scale=" + std::to_string(width) + ":" +
                                    std::to_string(height) + ":flags=lanczos -frames:v " +
                                    std::to_string(frameCount) + " -f rawvideo -pix_fmt rgba -";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            throw std::runtime_error("ffmpeg");
        std::vector<std::vector<std::uint8_t>> pictures;
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
        for (;;) {
            std::vector<std::uint8_t> picture(bytes);
            if (std::fread(picture.data(), 1, bytes, pipe) != bytes)
                break;
            pictures.push_back(std::move(picture));
        }
        pclose(pipe);
        std::vector<double> durations(pictures.size(), 1.0 / 15);
        return MemoryFrames(width, height, std::move(pictures), std::move(durations));
    }();
    return frames;
}

const std::filesystem::path output = std::filesystem::temp_directory_path() / "velko-export-bench.out";

void report(benchmark::State& state, int frames)
{
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(output));
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VelkoAPNG(benchmark::State& state)
{
    const MemoryFrames& frames = sampleFrames();
    for (auto _ : state)
        Exporter::writeAPNG(frames, 0, output);
    report(state, frames.count());
}

// FFmpeg's own APNG path as a peer: its encoder (with its default prediction) and muxer.
void ffmpegAPNG(const MemoryFrames& frames)
{
    AVFormatContext* format = nullptr;
    avformat_alloc_output_context2(&format, nullptr, "apng", output.c_str());
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_APNG);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = frames.width();
    c->height = frames.height();
    c->pix_fmt = AV_PIX_FMT_RGBA;
    c->time_base = {1, 15};
    if (avcodec_open2(c, codec, nullptr) < 0)
        throw std::runtime_error("apng encoder");
    AVStream* stream = avformat_new_stream(format, nullptr);
    stream->time_base = c->time_base;
    avcodec_parameters_from_context(stream->codecpar, c);
    avio_open(&format->pb, output.c_str(), AVIO_FLAG_WRITE);
    if (avformat_write_header(format, nullptr) < 0)
        throw std::runtime_error("apng muxer");
    AVFrame* frame = av_frame_alloc();
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<std::uint8_t> scratch;
    auto drain = [&] {
        while (avcodec_receive_packet(c, packet) == 0) {
            av_packet_rescale_ts(packet, c->time_base, stream->time_base);
            packet->stream_index = 0;
            av_interleaved_write_frame(format, packet);
        }
    };
    for (int i = 0; i < frames.count(); ++i) {
        av_frame_make_writable(frame);
        auto rgba = frames.rgba(i, scratch);
        for (int y = 0; y < c->height; ++y)
            std::copy_n(rgba.data() + static_cast<std::size_t>(y) * c->width * 4, c->width * 4,
                        frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0]);
        frame->pts = i;
        avcodec_send_frame(c, frame);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_write_trailer(format);
    avio_closep(&format->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    avformat_free_context(format);
}

void BM_FFmpegAPNG(benchmark::State& state)
{
    const MemoryFrames& frames = sampleFrames();
    for (auto _ : state)
        ffmpegAPNG(frames);
    report(state, frames.count());
}

void BM_VelkoMP4(benchmark::State& state)
{
    const MemoryFrames& frames = sampleFrames();
    for (auto _ : state)
        Exporter::writeMP4(frames, output);
    report(state, frames.count());
}

} // namespace

BENCHMARK(BM_VelkoAPNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFmpegAPNG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VelkoMP4)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
