/*
 * Keeps the single manager behind instanced character animation: it owns the bone textures and the
 * batcher, and hands out both by reference or index. Imported textures sit in a list whose
 * positions serve as indices elsewhere, so a removal shifts later entries and the batcher, the
 * animation manager and the registered handlers are told. An instance enters through an
 * asynchronous initialization and reaches the batcher only when that succeeds. Each update may run
 * a periodic release check, then prepares the batches and draws them. Creation needs a current
 * host with a render facility, and teardown drops the batches before the textures they draw with.
 */
#include "keldra/anim/AnimationInstancingAotMgr.h"

#include "keldra/anim/AnimationBatching.h"
#include "keldra/anim/AnimationInstancing.h"
#include "keldra/anim/AnimationManager.h"
#include "keldra/anim/AnimationTime.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/core/Logger.h"
#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/render/ShaderProperty.h"

#include <stdexcept>

namespace Keldra::ObjectSystem
{

namespace Render = Platform::Render;

namespace
{

// A function-local static is built on first use, so the slot does not depend on the initialization
// order of other globals. If it still holds a manager at exit, only the destructor runs, not
// OnReset.
std::unique_ptr<AnimationInstancingAotMgr>& InstanceSlot()
{
    static std::unique_ptr<AnimationInstancingAotMgr> s_Instance;
    return s_Instance;
}

} // namespace

// The id is looked up on the first call and kept for the life of the process, as in the five
// getters below, so per-frame code does not repeat the lookup by name.
int AnimationInstancingAotMgr::AnimParamsId()
{
    static const int id = Render::ShaderPropertyId("_AnimParams");
    return id;
}
int AnimationInstancingAotMgr::BoneTextureId()
{
    static const int id = Render::ShaderPropertyId("_boneTexture");
    return id;
}
int AnimationInstancingAotMgr::BoneTextureWidthId()
{
    static const int id = Render::ShaderPropertyId("_boneTextureWidth");
    return id;
}
int AnimationInstancingAotMgr::BoneTextureHeightId()
{
    static const int id = Render::ShaderPropertyId("_boneTextureHeight");
    return id;
}
int AnimationInstancingAotMgr::BoneTextureBlockWidthId()
{
    static const int id = Render::ShaderPropertyId("_boneTextureBlockWidth");
    return id;
}
int AnimationInstancingAotMgr::BoneTextureBlockHeightId()
{
    static const int id = Render::ShaderPropertyId("_boneTextureBlockHeight");
    return id;
}

// Replaces a manager that already exists, so references and pointers to the old one dangle
// afterwards. The old one is torn down before the render facility is checked; a throw therefore
// leaves no manager at all.
AnimationInstancingAotMgr& AnimationInstancingAotMgr::CreateInstance()
{
    DestroyInstance();
    Platform::Host* host = Platform::Host::TryCurrent();
    std::shared_ptr<Render::IRender> render = host != nullptr ? host->Share<Render::IRender>() : nullptr;
    if (render == nullptr)
    {
        throw std::logic_error("[AnimationInstancingAotMgr](CreateInstance) the host has no render facility");
    }
    InstanceSlot().reset(new AnimationInstancingAotMgr(std::move(render)));
    // Runs with the slot already filled, so code reached from here can find the manager through
    // Instance().
    InstanceSlot()->Initialize();
    return *InstanceSlot();
}

Platform::SceneObject& AnimationInstancingAotMgr::CreateInstance(const Platform::SceneTemplate& source)
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IScene* scene = host != nullptr ? host->Find<Platform::IScene>() : nullptr;
    if (scene == nullptr)
    {
        throw std::logic_error("[AnimationInstancingAotMgr](CreateInstance) the host has no scene facility");
    }
    Platform::SceneObject& copy = scene->Instantiate(source);
    copy.SetPosition(glm::vec3(0.0f));
    // glm's constructor takes w first, so this is the identity rotation.
    copy.SetRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    return copy;
}

// Does nothing when no manager exists, so it may be called repeatedly. OnReset runs while the slot
// still holds the manager; code called during that cleanup can still reach it through Instance().
void AnimationInstancingAotMgr::DestroyInstance()
{
    if (auto& instance = InstanceSlot())
    {
        instance->OnReset();
        instance.reset();
    }
}

AnimationInstancingAotMgr* AnimationInstancingAotMgr::Instance() noexcept
{
    return InstanceSlot().get();
}

AnimationInstancingAotMgr::AnimationInstancingAotMgr(std::shared_ptr<Render::IRender> render)
    : m_Render(std::move(render))
{
    m_Batcher = std::make_unique<AnimationBatcher>(*this);
}

// The batcher was built with a reference to this manager, so it goes first, while the other
// members are still alive. After OnReset the texture list is empty and the loop has nothing to do;
// it matters when the manager is destroyed without a reset.
AnimationInstancingAotMgr::~AnimationInstancingAotMgr()
{
    m_Batcher.reset();
    // Only this manager's own resources: other singletons may be gone already at exit.
    for (AnimationTexture& entry : m_AnimationTextureList)
    {
        DestroyEntry(entry);
    }
}

// The bone texture format is fixed here from the device's capabilities, and imports rely on it
// both to size the pixel data and to create the textures, so this must run before the first
// import.
void AnimationInstancingAotMgr::Initialize()
{
    m_IsDestroyed = false;
    // Devices without half-float textures (OpenGL ES 2.0) get 8-bit unorm bone textures.
    m_BoneTextureFormat =
        m_Render->Caps().halfFloatTextures ? Render::TextureFormat::RGBAHalf : Render::TextureFormat::RGBA32;
    m_CameraTransform = m_Render->MainCamera();
}

void AnimationInstancingAotMgr::SetUseInstancing(bool use) noexcept
{
    m_UseInstancing = use;
    // A package size of 1 puts one instance in each package when instancing is off.
    m_InstancingPackageSize = use ? k_InstancingSizePerPackage : 1;
    // Copies made before keep their flag in step.
    for (const auto& cache : m_Batcher->Pool())
    {
        for (const auto& block : cache->blocks)
        {
            for (const auto& packages : block->packageList)
            {
                for (const InstancingPackage& package : packages)
                {
                    // A package holds its own materials and, separately, those of its
                    // material-effect groups; both sets need the flag. Empty handles are skipped.
                    for (const Render::MaterialHandle material : package.material)
                    {
                        if (material)
                        {
                            m_Render->SetInstancing(material, use);
                        }
                    }
                    for (const auto& [id, groups] : package.materialEffectRenderGroupMap)
                    {
                        for (const MaterialEffectRenderGroup& group : groups)
                        {
                            for (const Render::MaterialHandle material : group.materials)
                            {
                                if (material)
                                {
                                    m_Render->SetInstancing(material, use);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Passing an empty function switches loading off: later requests are answered with no data.
void AnimationInstancingAotMgr::SetLoadTextAssetFunc(LoadTextAssetFunc func)
{
    m_LoadTextAssetCallback = std::move(func);
}

void AnimationInstancingAotMgr::LoadTextAssetAsync(const std::string& path, LoadTextAssetCallback callback)
{
    if (!callback)
    {
        // An empty callback becomes a no-op, because calling an empty std::function throws. The
        // code below and the loader can then call it unchecked.
        callback = [](std::optional<std::vector<std::uint8_t>>) {};
    }
    if (m_IsDestroyed || !m_LoadTextAssetCallback)
    {
        // This answer arrives before the function returns, so callers must cope with the callback
        // running inside their own call.
        callback(std::nullopt);
        return;
    }
    m_LoadTextAssetCallback(path, std::move(callback));
}

// Returns the list position of the texture set. A name already in the list reuses the existing
// entry without comparing contents; its section is still skipped so that the reader ends up past
// it, as after a real import.
int AnimationInstancingAotMgr::ImportAnimationTexture(const std::string& name, BakedDataReader& reader)
{
    for (std::size_t i = 0; i < m_AnimationTextureList.size(); ++i)
    {
        if (m_AnimationTextureList[i].name == name)
        {
            SkipBoneTextureSection(reader);
            return static_cast<int>(i);
        }
    }
    // The whole section is checked before anything is created, so a malformed file builds
    // nothing; a texture the device refuses destroys the ones made before it.
    const BakedBoneTextureSection section =
        ReadBoneTextureSection(reader, Render::BytesPerPixel(m_BoneTextureFormat));
    AnimationTexture entry;
    entry.name = name;
    entry.blockWidth = section.blockWidth;
    entry.blockHeight = section.blockHeight;
    entry.boneTexture.reserve(section.textures.size());
    for (const BakedBoneTexture& baked : section.textures)
    {
        Render::TextureDesc desc;
        desc.name = std::string(k_BoneTextureNamePrefix) + name;
        desc.width = baked.width;
        desc.height = baked.height;
        desc.format = m_BoneTextureFormat;
        // The texels hold matrix values, not colours, so a gamma conversion would corrupt them.
        desc.linear = true;
        // This is a view of the baked pixels, not a copy; the section outlives the creation call
        // below.
        desc.pixels = std::as_bytes(baked.pixels);
        // Filtering between texels would mix neighbouring matrix values, so each is fetched
        // exactly.
        desc.settings.filter = Render::TextureFilter::Point;
        desc.settings.wrap = Render::TextureWrap::Clamp;
        desc.settings.mipmaps = false;
        // The attachment path reads bone matrices on the CPU, so the copy is kept.
        desc.settings.readable = true;
        // A texture beyond the device limit never reaches the render facility; it yields an empty
        // handle and takes the same failure path as a refused one.
        const int limit = m_Render->Caps().maxTextureSize;
        const Render::TextureHandle texture = baked.width <= limit && baked.height <= limit
                                                  ? m_Render->CreateTexture(desc)
                                                  : Render::TextureHandle{};
        if (!texture)
        {
            DestroyEntry(entry);
            throw std::runtime_error(
                "[AnimationInstancingAotMgr](ImportAnimationTexture) the render facility "
                "refused bone texture " +
                std::to_string(entry.boneTexture.size()) + " of " + name + " (" +
                std::to_string(baked.width) + "x" + std::to_string(baked.height) + ")");
        }
        entry.boneTexture.push_back(texture);
    }
    // The entry joins the list only once all its textures exist, so a failed import leaves the
    // list and its indices unchanged.
    m_AnimationTextureList.push_back(std::move(entry));
    return GetCurTextureListLastIdx();
}

const AnimationInstancingAotMgr::AnimationTexture*
AnimationInstancingAotMgr::FindTexture(int index) const noexcept
{
    // The check also covers -1, the result of a failed search by name. The returned pointer leads
    // into the list's storage and is invalidated when an import grows the list or a removal shifts
    // it.
    if (index < 0 || index >= static_cast<int>(m_AnimationTextureList.size()))
    {
        return nullptr;
    }
    return &m_AnimationTextureList[static_cast<std::size_t>(index)];
}

const AnimationInstancingAotMgr::AnimationTexture*
AnimationInstancingAotMgr::FindTexture(std::string_view name) const noexcept
{
    for (const AnimationTexture& entry : m_AnimationTextureList)
    {
        if (entry.name == name)
        {
            return &entry;
        }
    }
    return nullptr;
}

int AnimationInstancingAotMgr::FindTextureIndex(std::string_view name) const noexcept
{
    for (std::size_t i = 0; i < m_AnimationTextureList.size(); ++i)
    {
        if (m_AnimationTextureList[i].name == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Handles are emptied and the list cleared, so a second call on the same entry destroys nothing
// twice.
void AnimationInstancingAotMgr::DestroyEntry(AnimationTexture& entry)
{
    for (Render::TextureHandle& texture : entry.boneTexture)
    {
        if (texture)
        {
            m_Render->DestroyTexture(texture);
        }
        texture = {};
    }
    entry.boneTexture.clear();
}

// The caller passes the name along with the index because earlier removals may have shifted the
// list. If the name no longer matches, nothing is removed, which protects the entry now at that
// position.
void AnimationInstancingAotMgr::RemoveAnimationTextureAt(int index, std::string_view expectedName)
{
    if (index < 0 || index >= static_cast<int>(m_AnimationTextureList.size()))
    {
        return;
    }
    AnimationTexture& entry = m_AnimationTextureList[static_cast<std::size_t>(index)];
    if (entry.name != expectedName)
    {
        return;
    }
    DestroyEntry(entry);
    // Later entries move down by one: after removing index 1 of four, old indices 2 and 3 become 1
    // and 2. Holders of indices are notified only after this, so they see the shortened list.
    m_AnimationTextureList.erase(m_AnimationTextureList.begin() + index);
    m_Batcher->OnTextureSlotRemoved(index);
    if (AnimationManager* manager = AnimationManager::TryInstance())
    {
        manager->OnAnimationTextureSlotRemoved(index);
    }
    // A handler may add or remove handlers; walk a copy of the ids.
    std::vector<HandlerId> ids;
    ids.reserve(m_SlotHandlers.size());
    for (const SlotHandler& slot : m_SlotHandlers)
    {
        ids.push_back(slot.id);
    }
    for (const HandlerId id : ids)
    {
        // Each id is looked up afresh, so a handler removed by an earlier one is not called, and
        // one added during the walk waits for the next removal.
        for (const SlotHandler& slot : m_SlotHandlers)
        {
            if (slot.id == id)
            {
                // The copy keeps the function alive if the handler removes itself or an addition
                // reallocates the list while it runs.
                const TextureSlotRemovedHandler handler = slot.handler;
                handler(index);
                // Leaving the loop at once is required, since the handler may have changed the
                // list and invalidated its iterators.
                break;
            }
        }
    }
}

AnimationInstancingAotMgr::HandlerId
AnimationInstancingAotMgr::AddTextureSlotRemovedHandler(TextureSlotRemovedHandler handler)
{
    const HandlerId id = m_NextHandlerId++;
    m_SlotHandlers.push_back({id, std::move(handler)});
    return id;
}

void AnimationInstancingAotMgr::RemoveTextureSlotRemovedHandler(HandlerId id)
{
    std::erase_if(m_SlotHandlers, [id](const SlotHandler& slot) { return slot.id == id; });
}

// The first index picks the entry in the list, the second a texture within that entry. The result
// is empty when either is out of range or the render facility has no CPU data for the texture.
std::optional<BoneTextureView> AnimationInstancingAotMgr::BoneTexture(int textureIndex, int slot) const
{
    const AnimationTexture* entry = FindTexture(textureIndex);
    if (entry == nullptr || slot < 0 || slot >= static_cast<int>(entry->boneTexture.size()))
    {
        return std::nullopt;
    }
    const Render::TextureData* data =
        m_Render->GetTextureData(entry->boneTexture[static_cast<std::size_t>(slot)]);
    if (data == nullptr)
    {
        return std::nullopt;
    }
    BoneTextureView view;
    view.pixels = data->pixels;
    view.width = data->width;
    view.height = data->height;
    // Imports create only half-float or 8-bit textures, so anything that is not half-float is read
    // as 8-bit.
    view.format =
        data->format == Render::TextureFormat::RGBAHalf ? BoneTexelFormat::Half : BoneTexelFormat::Unorm8;
    view.blockWidth = entry->blockWidth;
    view.blockHeight = entry->blockHeight;
    return view;
}

std::optional<glm::mat4> AnimationInstancingAotMgr::ReadBoneMatrix(int textureIndex, int slot, int frame,
                                                                   int bone) const
{
    const auto view = BoneTexture(textureIndex, slot);
    if (!view)
    {
        return std::nullopt;
    }
    // The namespace qualifier is needed: inside this method the plain name finds the member
    // functions and hides the free one.
    return ObjectSystem::ReadBoneMatrix(*view, frame, bone);
}

void AnimationInstancingAotMgr::Update()
{
    const double now = Detail::UnscaledTime();
    // The interval counts from the last check that ran, so a gap of five intervals leads to one
    // check, not five.
    if (now - m_LastPendingPrototypeReleaseCheckUnscaledTime >= k_PendingPrototypeReleaseCheckIntervalSeconds)
    {
        m_LastPendingPrototypeReleaseCheckUnscaledTime = now;
        ++m_PendingReleaseCheckCount;
        if (AnimationManager* manager = AnimationManager::TryInstance())
        {
            manager->ProcessPendingPrototypeReleases();
        }
    }
    m_Batcher->PrepareRenderData();
    m_Batcher->Render();
}

// Initialization may complete long after this call, so the callback holds a weak reference and a
// copy of the object's name, which it can still log once the object is gone.
void AnimationInstancingAotMgr::AddInstance(AnimationInstancing& instance)
{
    Platform::WeakRef<AnimationInstancing> ref = instance.WeakAs<AnimationInstancing>();
    const std::string objectName = instance.Object().Name();
    try
    {
        instance.InitializeAnimation(UseShadow,
                                     [ref, objectName](bool success)
                                     {
                                         // The manager is looked up again instead of captured,
                                         // because it may have been destroyed or replaced
                                         // meanwhile. An instance that finishes late joins
                                         // whichever manager is current.
                                         AnimationInstancingAotMgr* mgr = Instance();
                                         AnimationInstancing* target = ref.Get();
                                         if (!success || mgr == nullptr || target == nullptr)
                                         {
                                             Core::AOT::Logger::LogError(
                                                 "[AnimationInstancingMgr](AddInstance) InitializeAnimation "
                                                 "failed, go:" +
                                                 objectName);
                                             return;
                                         }
                                         mgr->m_Batcher->AddInstance(*target);
                                     });
    }
    catch (const std::exception& error)
    {
        Platform::ILog& log = Platform::EngineLog();
        log.Error(error.what());
        log.Info(
            "Initialize animation failed. Please check out the backed animation infos and regenerate it.");
        // The instance may have been destroyed before the exception arrived, so the reference is
        // checked again. Disabling hides it and sets its play speed to 0.
        if (ref)
        {
            ref->SetEnabled(false);
        }
    }
}

// Without a host or frame loop the result is 0, so animation advanced by it stands still.
float AnimationInstancingAotMgr::DeltaTime() const
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? static_cast<float>(loop->Time().deltaTime) : 0.0f;
}

void AnimationInstancingAotMgr::RemoveInstance(AnimationInstancing& instance)
{
    m_Batcher->RemoveInstance(&instance);
}

void AnimationInstancingAotMgr::BeforeChangeScene(int prevSceneType, int nextSceneType)
{
    (void)prevSceneType;
    (void)nextSceneType;
    m_Batcher->DropPool();
}

void AnimationInstancingAotMgr::Clear()
{
    m_Batcher->Clear();
}

void AnimationInstancingAotMgr::OnReset()
{
    // Set first, so that loads requested from here on are answered with no data instead of
    // reaching the loader.
    m_IsDestroyed = true;
    if (AnimationManager* manager = AnimationManager::TryInstance())
    {
        manager->ClearDeferredPrototypeReleases();
    }
    // Batches are cleared while their textures still exist. Unlike a single removal, emptying the
    // list below does not notify the slot handlers.
    Clear();
    for (AnimationTexture& entry : m_AnimationTextureList)
    {
        DestroyEntry(entry);
    }
    m_AnimationTextureList.clear();
}

} // namespace Keldra::ObjectSystem
