#pragma once
// The emotion catalogue: "Emotion.xml" in the emotion folder lists groups of emotions, each
// with its code (used as "{code}" in messages), its tip, the picture shown in chat and the
// still picture used as the picker thumbnail. Texts are UTF-8; paths are full paths.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

struct TEmotionInfo {
    std::string id;         // at most 32 characters
    std::string tip;        // at most 30 characters
    std::string chatFile;   // folder + FILEORG
    std::string fixedFile;  // folder + FILEFIXED
};

struct TEmotionGroup {
    int firstImage = 0;     // index of its first thumbnail in the catalogue's image list
    std::string name;
    std::vector<TEmotionInfo> entries;
    bool isFun() const { return name.find("_interest") != std::string::npos; }
};

class TEmotion {
public:
    // Whether a still picture can serve as a thumbnail. The default accepts an existing file
    // that starts like a GIF, PNG, BMP or JPEG picture.
    using ImageCheck = std::function<bool(const std::string& path)>;

    TEmotion() = default;
    // folder: the emotion folder with or without a trailing separator.
    explicit TEmotion(std::string folder, ImageCheck canLoad = {});

    bool Has(std::string_view code) const;
    // The entry of that code (of the last group that holds it); an empty entry when unknown.
    TEmotionInfo Find(std::string_view code) const;

    const std::vector<TEmotionGroup>& Groups() const { return groups_; }
    // Thumbnail paths in image-list order (one per entry, groups in order).
    const std::vector<std::string>& Images() const { return images_; }
    const std::string& folder() const { return folder_; }

    // Loads from an XML text (used by the constructor; public for tests and fuzzing).
    void loadXml(std::string_view xml, const ImageCheck& canLoad);

    static bool looksLikeImage(const std::string& path);

private:
    std::string folder_;
    std::vector<TEmotionGroup> groups_;
    std::vector<std::string> images_;
};

} // namespace vel
