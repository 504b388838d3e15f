/*
 * Holds the tables of media models, hearing sizes and voices, and the rules that read a model row.
 * The built-in rows are made once, on the first request, and kept; the full catalogue is a fresh
 * copy of them with the person's own models appended. The marks are not stored but worked out from
 * a row's text: the repo name decides whether a picture model edits, and a phrase in the blurb
 * decides whether it is gated, so rewording either changes behaviour. The fit is judged from the
 * row's kind, its memory figures and whether it may run on the processor.
 */
#include "core/runtime/catalog.hpp"

#include <array>

namespace corvane {

namespace {

using Patterns = std::vector<std::string>;

const Patterns kDiffusersStandard{"model_index.json", "scheduler/*",      "tokenizer/*", "tokenizer_2/*",
                                  "text_encoder/*",   "text_encoder_2/*", "transformer/*", "vae/*"};
const Patterns kModular{"modular_model_index.json", "config.json", "manifest.json",
                        "text_encoder/*",           "transformer/*", "vae/*"};
const Patterns kQwen{"model_index.json", "scheduler/*",    "processor/*", "tokenizer/*",
                     "text_encoder/*",   "transformer/*", "vae/*"};
const Patterns kSdxlHalf{"model_index.json",
                         "scheduler/*",
                         "tokenizer/*",
                         "tokenizer_2/*",
                         "text_encoder/config.json",
                         "text_encoder_2/config.json",
                         "unet/config.json",
                         "vae/config.json",
                         "text_encoder/model.fp16.safetensors",
                         "text_encoder_2/model.fp16.safetensors",
                         "unet/diffusion_pytorch_model.fp16.safetensors",
                         "vae/diffusion_pytorch_model.fp16.safetensors"};
const Patterns kSd15Half{"model_index.json",
                         "scheduler/*",
                         "tokenizer/*",
                         "feature_extractor/*",
                         "text_encoder/config.json",
                         "unet/config.json",
                         "vae/config.json",
                         "safety_checker/config.json",
                         "text_encoder/model.fp16.safetensors",
                         "unet/diffusion_pytorch_model.fp16.safetensors",
                         "vae/diffusion_pytorch_model.fp16.safetensors",
                         "safety_checker/model.fp16.safetensors"};
const Patterns kAceStep{"model_index.json", "scheduler/*", "tokenizer/*",         "text_encoder/*",
                        "transformer/*",    "vae/*",       "condition_encoder/*"};
// file_pattern_matches has no rule for a leading star: it would compare "*.json" letter by letter
// with the path.
const Patterns kMusicGen{"*.json", "model.safetensors", "spiece.model"};
const Patterns kRetired{"none"};
// Files at the top of the repository are listed by name, so a single-file checkpoint lying there
// matches nothing in this list.
const Patterns kStandardPipeline{"model_index.json", "modular_model_index.json", "scheduler/*",     "processor/*",
                                 "feature_extractor/*", "tokenizer/*",          "tokenizer_2/*",   "tokenizer_3/*",
                                 "text_encoder/*",   "text_encoder_2/*",        "text_encoder_3/*", "transformer/*",
                                 "transformer_2/*",  "unet/*",                  "vae/*",           "image_encoder/*"};

// One bit each, so a row can join them: M | H is 2 + 4 = 6, and row() tests each bit by itself. A
// plain 0 leaves all four marks off.
enum Flag : unsigned { C = 1, M = 2, H = 4, L = 8 };

// The three floats stand side by side in the order download, loaded, biggest piece. Swapped ones
// still compile and would quietly mislead media_fit.
MediaModel row(const char* id, const char* kind, const char* label, const char* repo, const char* license,
               float size, float total, float part, unsigned flags, const Patterns& files, const char* blurb) {
    MediaModel m;
    m.id = id;
    m.kind = kind;
    m.label = label;
    m.blurb = blurb;
    m.repo = repo;
    m.license = license;
    m.files = files;
    m.size_gb = size;
    m.total_gb = total;
    m.part_gb = part;
    m.cpu_ok = flags & C;
    m.commercial = flags & M;
    m.fp16_variant = flags & H;
    m.legacy = flags & L;
    return m;
}

// The order here is the catalogue order. Neighbouring string pieces join into one, so the 9B
// blurb, split after "accept its ", still holds the phrase media_gated looks for. The loaded size
// can be smaller than the download: Z-Image Turbo fetches 32.8 GB and takes 20.5 GB.
std::vector<MediaModel> make_builtin_rows() {
    return {
        row("z-image-turbo", "image", "Z-Image Turbo", "Tongyi-MAI/Z-Image-Turbo", "Apache-2.0", 32.8f, 20.5f, 12.3f, M,
            kDiffusersStandard,
            "It makes photographic pictures with clean text in 8 steps and is the sharpest here. It is a big download."),
        row("flux2-klein-4b", "image", "FLUX.2 klein 4B", "black-forest-labs/FLUX.2-klein-4B", "Apache-2.0", 16.0f,
            16.0f, 8.1f, M, kDiffusersStandard,
            "It makes strong all-round pictures in 4 steps and can edit a picture you give it."),
        row("flux3-klein", "image", "FLUX.3 klein", "black-forest-labs/flux-3-image-klein", "FLUX Kommunity licence",
            20.3f, 20.3f, 11.1f, 0, kModular,
            "The newest FLUX, from October 2026, makes pictures from words and edits up to four pictures you give it. "
            "Its maker asks you to accept its terms on Hugging Face first."),
        row("qwen-image-21-turbo", "image", "Qwen-Image 2.1 Turbo", "Qwen/Qwen-Image-2.1-Turbo",
            "Qwen Research licence", 32.5f, 32.4f, 17.5f, 0, kQwen,
            "Qwen's picture model works in 8 steps, is strong at text inside pictures, and edits pictures you give it."),
        row("flux2-klein-9b", "image", "FLUX.2 klein 9B", "black-forest-labs/FLUX.2-klein-9B",
            "FLUX non-commercial licence", 34.7f, 34.5f, 18.2f, 0, kDiffusersStandard,
            "The bigger FLUX.2 klein gives finer detail and better edits than the 4B. Its maker asks you to accept its "
            "terms on Hugging Face first."),
        row("sdxl", "image", "Stable Diffusion XL", "stabilityai/stable-diffusion-xl-base-1.0",
            "CreativeML OpenRAIL++-M", 6.9f, 6.9f, 5.1f, M | H, kSdxlHalf,
            "The dependable 1024 × 1024 model has the most add-ons and is quick on an 8 GB card."),
        row("sd15", "image", "Stable Diffusion 1.5", "stable-diffusion-v1-5/stable-diffusion-v1-5",
            "CreativeML OpenRAIL-M", 2.7f, 2.7f, 1.7f, C | M | H, kSd15Half,
            "It is small and old, and it is the one that works without a graphics card (512 × 512, slowly)."),
        row("wan22-5b", "video", "Wan 2.2 (5B)", "Wan-AI/Wan2.2-TI2V-5B-Diffusers", "Apache-2.0", 34.2f, 23.0f, 11.4f, M,
            kDiffusersStandard, "It makes 720p clips from words or a picture. It is very slow below a 24 GB card."),
        row("wan-1.3b", "video", "Wan 2.1 (1.3B)", "Wan-AI/Wan2.1-T2V-1.3B-Diffusers", "Apache-2.0", 28.9f, 14.7f,
            11.4f, M, kDiffusersStandard,
            "It makes short 480p clips and is the lightest video model. Each clip takes minutes."),
        row("ace-step-15", "music", "ACE-Step 1.5", "ACE-Step/acestep-v15-xl-turbo-diffusers", "MIT", 11.1f, 11.1f,
            8.4f, M, kAceStep,
            "It makes whole songs with singing from a description and your lyrics, up to 10 minutes long."),
        row("musicgen-small", "music", "MusicGen small", "facebook/musicgen-small", "CC-BY-NC 4.0", 2.4f, 2.4f, 2.4f, C,
            kMusicGen,
            "It makes instrumental clips from a description and runs on the processor. Its licence is non-commercial."),
        row("flux-schnell", "image", "FLUX.1 schnell", "black-forest-labs/FLUX.1-schnell", "Apache-2.0", 33.7f, 33.7f,
            23.8f, M | L, kDiffusersStandard, "Older FLUX; FLUX.2 klein replaces it."),
        row("ltx-video", "video", "LTX-Video", "Lightricks/LTX-Video", "LTX-Video Open Weights", 0.0f, 99.0f, 99.0f,
            M | L, kRetired, "No longer offered."),
        row("musicgen-medium", "music", "MusicGen medium", "facebook/musicgen-medium", "CC-BY-NC 4.0", 6.1f, 6.1f, 6.1f,
            L, kMusicGen, "Older; ACE-Step replaces it."),
    };
}

// The four flags keep their default of false. With cpu_ok false, media_fit cannot answer "ram" for
// an added model, however much memory there is. The id starts with "hf:" for local models too.
MediaModel added_row(const CustomMedia& custom) {
    MediaModel m;
    m.id = "hf:" + custom.repo;
    // A kind that is neither "video" nor "music", an empty one included, becomes a picture model.
    m.kind = custom.kind == "video" ? "video" : custom.kind == "music" ? "music" : "image";
    m.label = custom.label;
    if (custom.repo.starts_with("local/")) {
        m.blurb = "Added from a file or folder on this computer. It stays where it is; the app never copies or deletes it.";
    } else {
        m.blurb = "Added from the Hugging Face library (" + custom.repo + ").";
        // media_gated searches the blurb for "accept its terms", so this sentence is what marks
        // the row as gated. A local model does not get it, whatever its gated field says.
        if (custom.gated) m.blurb += " Its maker asks you to accept its terms on Hugging Face first.";
    }
    m.repo = custom.repo;
    m.license = custom.license.empty() ? "see its page" : custom.license;
    m.files = kStandardPipeline;
    m.size_gb = custom.size_gb;
    m.total_gb = custom.size_gb;
    // Without a known biggest piece the whole size stands in. The card then holds either
    // everything or not even the piece, so "offload" cannot come out: a 7 GB picture model on an 8
    // GB card misses 7 + 1.5 and gets "split" if there is 11 GB of RAM.
    m.part_gb = custom.part_gb > 0 ? custom.part_gb : custom.size_gb;
    return m;
}

// The length is written out, so dropping a row without lowering it would still compile and leave a
// null id at the end, which find_hearing_size would then read.
constexpr std::array<HearingSize, 5> kHearingSizes{{
    {"tiny", "Tiny — fastest, rough", 0.08f},
    {"base", "Base — quick", 0.15f},
    {"small", "Small — good everyday choice", 0.5f},
    {"medium", "Medium — accurate, slower", 1.5f},
    {"large-v3", "Large — best, needs a graphics card", 3.1f},
}};

// In each id the first letter gives the accent (a American, b British) and the second the voice (f
// female, m male), in step with the label. Keep the count equal to the rows, or the span ends in
// null texts.
constexpr std::array<Voice, 27> kVoices{{
    {"af_heart", "Heart (American, female)"},     {"af_bella", "Bella (American, female)"},
    {"af_nicole", "Nicole (American, female)"},   {"af_sarah", "Sarah (American, female)"},
    {"af_sky", "Sky (American, female)"},         {"af_nova", "Nova (American, female)"},
    {"af_jessica", "Jessica (American, female)"}, {"af_river", "River (American, female)"},
    {"af_aoede", "Aoede (American, female)"},     {"af_kore", "Kore (American, female)"},
    {"af_alloy", "Alloy (American, female)"},     {"am_adam", "Adam (American, male)"},
    {"am_michael", "Michael (American, male)"},   {"am_eric", "Eric (American, male)"},
    {"am_liam", "Liam (American, male)"},         {"am_onyx", "Onyx (American, male)"},
    {"am_echo", "Echo (American, male)"},         {"am_fenrir", "Fenrir (American, male)"},
    {"am_puck", "Puck (American, male)"},         {"bf_emma", "Emma (British, female)"},
    {"bf_isabella", "Isabella (British, female)"}, {"bf_alice", "Alice (British, female)"},
    {"bf_lily", "Lily (British, female)"},        {"bm_george", "George (British, male)"},
    {"bm_lewis", "Lewis (British, male)"},        {"bm_daniel", "Daniel (British, male)"},
    {"bm_fable", "Fable (British, male)"},
}};

}  // namespace

// The first call copies the pattern lists above into the rows, so it must not come from another
// file's start-up initialiser, which may run before those lists are filled. The reference stays
// valid until the program ends.
const std::vector<MediaModel>& builtin_media_catalog() {
    static const std::vector<MediaModel> rows = make_builtin_rows();
    return rows;
}

std::vector<MediaModel> media_catalog_entries(const std::vector<CustomMedia>& custom) {
    std::vector<MediaModel> out = builtin_media_catalog();
    out.reserve(out.size() + custom.size());
    for (const CustomMedia& added : custom) {
        bool listed = false;
        // The search covers rows added in earlier rounds as well as the built-in ones, legacy rows
        // included. Of two added entries with the same repo the first stays, and a built-in row
        // wins over an added one. Letter case counts.
        for (const MediaModel& m : out)
            if (m.repo == added.repo) listed = true;
        if (!listed) out.push_back(added_row(added));
    }
    return out;
}

const std::vector<std::string>& standard_pipeline_patterns() { return kStandardPipeline; }

bool file_pattern_matches(std::string_view pattern, std::string_view path) {
    if (pattern.ends_with("/*")) return path.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == path;
}

std::string media_pictures(const MediaModel& model) {
    if (model.kind != "image") return "";
    // The marks are looked for anywhere in the repo, with letter case counting, so added models
    // can earn "edits" too. "black-forest-labs/FLUX.1-schnell" holds none of them and gets
    // "redraws".
    for (std::string_view mark : {"FLUX.2-klein", "flux-3", "Qwen-Image"})
        if (model.repo.find(mark) != std::string::npos) return "edits";
    return "redraws";
}

bool media_gated(const MediaModel& model) { return model.blurb.find("accept its terms") != std::string::npos; }

// Tries the fastest way first and leaves headroom on the card, more for video. SDXL (6.9 loaded,
// 5.1 biggest piece, 1.5 headroom) is "gpu" from 8.4 GB; an 8 GB card gives "offload" and a 6 GB
// card "split", both given 10.9 GB of RAM.
const char* media_fit(const MediaModel& model, std::optional<float> card_gb, float ram_gb) {
    const float head = model.kind == "video" ? 3.0f : 1.5f;
    const float total = model.total_gb;
    const float part = model.part_gb;
    if (card_gb) {
        const float card = *card_gb;
        if (card >= total + head) return "gpu";
        // A card that holds the piece but lacks the RAM goes on to the last line. "split" asks for
        // the same RAM, so it could not apply there either.
        if (card >= part + head) {
            if (ram_gb >= total + 4.0f) return "offload";
        } else if (card >= 4.0f && ram_gb >= total + 4.0f) {
            return "split";
        }
    }
    // Reached without a card and also with one that met no rule above. Stable Diffusion 1.5 needs
    // 2 × 2.7 + 4 = 9.4 GB of RAM here.
    return model.cpu_ok && ram_gb >= 2.0f * total + 4.0f ? "ram" : "tight";
}

std::span<const HearingSize> hearing_sizes() { return kHearingSizes; }

const HearingSize* find_hearing_size(std::string_view id) {
    // The pointer leads into the static table, so it stays valid and the caller must not free it.
    for (const HearingSize& size : kHearingSizes)
        if (id == size.id) return &size;
    return nullptr;
}

std::span<const Voice> kokoro_voices() { return kVoices; }

}  // namespace corvane
