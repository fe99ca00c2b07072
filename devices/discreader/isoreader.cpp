// ISO 9660 through libisofs: Rock Ridge names, modes, times and links first,
// then Joliet names, then plain ISO 9660 names. libisofs reads the disc
// through our block callback and builds its own tree; we keep from it only
// the names, attributes and where each file's extents lie, and free it.
#include "discreader/disctree.h"

#include <libisofs/libisofs.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unordered_map>

namespace velmora::discreader {

namespace {

int openSource(IsoDataSource*) {
    return 1;
}
int closeSource(IsoDataSource*) {
    return 1;
}
// The disc as libisofs reads it while it builds its tree. libisofs follows a
// folder's entries wherever they point, so a folder that points back at one
// holding it would be read again and again without end: no block of a sound
// disc is read more than a few times (its ISO 9660, Joliet and ISO 9660:1999
// trees), so a block asked for the 33rd time means a loop, and the reading stops.
struct Reading {
    const BlockSource* source = nullptr;
    std::unordered_map<uint32_t, int> reads;
    bool looped = false;
};

int readBlock(IsoDataSource* src, uint32_t lba, uint8_t* buffer) {
    auto* reading = static_cast<Reading*>(src->data);
    if (++reading->reads[lba] > 32) {
        reading->looped = true;
        return ISO_DATA_SOURCE_FATAL;
    }
    return reading->source->readBlocks(lba, 1, buffer) ? 1 : ISO_DATA_SOURCE_MISHAP;
}
void freeData(IsoDataSource*) {}

struct Library {
    Library() {
        iso_init();
        // Names come out as UTF-8, whatever this process's locale says; libisofs's
        // own messages stay quiet, we report what matters ourselves.
        iso_set_local_charset(const_cast<char*>("UTF-8"), 0);
        iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                                const_cast<char*>("velmora-discreader"));
    }
};

struct ImageRef {
    IsoImage* image = nullptr;
    ~ImageRef() {
        if (image)
            iso_image_unref(image);
    }
};

class Walker {
public:
    Walker(DiscTree& tree, std::uint64_t discBlocks) : tree_(tree), discBlocks_(discBlocks) {}

    void folder(IsoDir* dir, std::uint32_t index, const std::string& path, int depth) {
        // A disc nests at most a few dozen folders; a deeper chain is crafted.
        if (depth > 256) {
            tree_.problem(path + ": folders nested more than 256 deep");
            tree_.unreadable(index);
            return;
        }
        IsoDirIter* iter = nullptr;
        if (iso_dir_get_children(dir, &iter) != 1)
            return;
        IsoNode* node = nullptr;
        while (iso_dir_iter_next(iter, &node) == 1) {
            const char* rawName = iso_node_get_name(node);
            Entry entry;
            entry.name = rawName ? rawName : "";
            const std::string where = pathOf(path, entry.name);
            entry.permissions = iso_node_get_permissions(node) & 07777;
            entry.mtime.tv_sec = iso_node_get_mtime(node);
            switch (iso_node_get_type(node)) {
            case LIBISO_DIR:
                entry.kind = Entry::Kind::Folder;
                break;
            case LIBISO_FILE:
                entry.kind = Entry::Kind::File;
                fileExtents(reinterpret_cast<IsoFile*>(node), entry, where);
                break;
            case LIBISO_SYMLINK: {
                entry.kind = Entry::Kind::Link;
                const char* dest = iso_symlink_get_dest(reinterpret_cast<IsoSymlink*>(node));
                entry.linkTarget = dest ? dest : "";
                entry.size = entry.linkTarget.size();
                break;
            }
            default:
                // Devices, fifos and boot catalogues are not files of the archive.
                continue;
            }
            const long long added = tree_.add(index, std::move(entry), where);
            if (added >= 0 && iso_node_get_type(node) == LIBISO_DIR)
                folder(reinterpret_cast<IsoDir*>(node), std::uint32_t(added), where, depth + 1);
        }
        iso_dir_iter_free(iter);
    }

private:
    void fileExtents(IsoFile* file, Entry& entry, const std::string& where) {
        entry.size = std::uint64_t(iso_file_get_size(file));
        int count = 0;
        iso_file_section* sections = nullptr;
        if (iso_file_get_old_image_sections(file, &count, &sections, 0) == 1) {
            for (int i = 0; i < count; ++i)
                if (sections[i].size > 0)
                    entry.extents.push_back({sections[i].block, sections[i].size});
            std::free(sections);
        }
        tree_.checkExtents(entry, discBlocks_, where);
    }

    DiscTree& tree_;
    std::uint64_t discBlocks_;
};

} // namespace

bool readIso(const BlockSource& source, DiscTree& tree, std::string* error) {
    static Library library;
    IsoDataSource src{};
    src.refcount = 1;
    src.open = openSource;
    src.close = closeSource;
    src.read_block = readBlock;
    src.free_data = freeData;
    Reading reading;
    reading.source = &source;
    src.data = &reading;

    ImageRef image;
    if (iso_image_new("disc", &image.image) != 1) {
        *error = "out of memory";
        return false;
    }
    IsoReadOpts* opts = nullptr;
    iso_read_opts_new(&opts, 0);
    iso_read_opts_set_ecma119_map(opts, 1);
    // Access lists, extended attributes and checksums are not restored.
    iso_read_opts_set_no_aaip(opts, 1);
    iso_read_opts_set_no_md5(opts, 1);
    IsoReadImageFeatures* features = nullptr;
    const int rc = iso_image_import(image.image, &src, opts, &features);
    iso_read_opts_free(opts);
    if (reading.looped) {
        *error = "the disc's folders loop back into themselves";
        return false;
    }
    if (rc < 0) {
        const char* text = iso_error_to_msg(rc);
        *error = std::string("no readable ISO 9660 file system (") + (text ? text : "?") + ")";
        return false;
    }
    tree.fileSystem = "ISO 9660";
    if (features) {
        if (iso_read_image_features_has_rockridge(features))
            tree.fileSystem += " Rock Ridge";
        else if (iso_read_image_features_has_joliet(features))
            tree.fileSystem += " Joliet";
        iso_read_image_features_destroy(features);
    }
    const char* label = iso_image_get_volume_id(image.image);
    tree.label = label ? label : "";
    while (!tree.label.empty() && tree.label.back() == ' ')
        tree.label.pop_back();
    Walker walker(tree, source.blocks());
    walker.folder(iso_image_get_root(image.image), 0, "", 0);
    tree.finish();
    return true;
}

} // namespace velmora::discreader
