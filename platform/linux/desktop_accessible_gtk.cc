// GTK 3 consults the accessible type of a widget class, not an object factory, for a drawing
// area: the area is a subclass whose accessible (a GtkWidgetAccessible subclass) has children.
#include "desktop_accessible_gtk.h"

#include <gtk/gtk-a11y.h>

#include <string>

namespace vondrel::platform {
namespace {

// State shared by the drawing area and its accessibles, owned by the area widget. While no
// replacement is running, children[i] is the accessible for elements[i]; both vectors are looked
// up by the same index, so they must change together.
struct AreaData {
  void* owner = nullptr;
  ElementActivated activated = nullptr;
  std::vector<AccessibleElement> elements;
  // Holds one reference per child, taken over from g_object_new and given back either by the
  // destructor or when the elements are replaced.
  std::vector<AtkObject*> children;

  ~AreaData() {
    for (AtkObject* child : children) g_object_unref(child);
  }
};

constexpr const char* areaDataKey = "vondrel-desktop-area";

// Gives null when no data is attached under the key, so callers test the result before reading the
// elements.
AreaData* areaData(GtkWidget* area) { return static_cast<AreaData*>(g_object_get_data(G_OBJECT(area), areaDataKey)); }

}  // namespace
}  // namespace vondrel::platform

extern "C" {

// One element of the drawing: a button or a link.
struct VondrelElementAccessible {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent, and the reinterpret_casts below rely on the same layout.
  AtkObject parent;
  GtkWidget* area;  // weak: the area outlives its accessible's children
  // Position in AreaData::elements, not a pointer, because the vector is replaced as a whole and
  // its old storage goes away.
  std::size_t index;
};
struct VondrelElementAccessibleClass {
  AtkObjectClass parent_class;
};

static void vondrel_element_component_init(AtkComponentIface* iface);
static void vondrel_element_action_init(AtkActionIface* iface);

G_DEFINE_TYPE_WITH_CODE(VondrelElementAccessible, vondrel_element_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, vondrel_element_component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, vondrel_element_action_init))

static const vondrel::platform::AccessibleElement* vondrel_element_of(gpointer object) {
  auto* self = reinterpret_cast<VondrelElementAccessible*>(object);
  auto* data = vondrel::platform::areaData(self->area);
  // An index can lie beyond the current list: if five elements are replaced by two, an accessible
  // with index 4 that is still referenced gets null here, and its methods fall back to empty
  // results.
  if (data == nullptr || self->index >= data->elements.size()) return nullptr;
  return &data->elements[self->index];
}

// The states are worked out on each query from the current element, so nothing about a check box
// is stored in the accessible. The caller owns the returned set.
static AtkStateSet* vondrel_element_ref_state_set(AtkObject* object) {
  AtkStateSet* states = ATK_OBJECT_CLASS(vondrel_element_accessible_parent_class)->ref_state_set(object);
  for (AtkStateType state : {ATK_STATE_VISIBLE, ATK_STATE_SHOWING, ATK_STATE_ENABLED, ATK_STATE_SENSITIVE}) {
    atk_state_set_add_state(states, state);
  }
  if (const auto* element = vondrel_element_of(object);
      element != nullptr && element->role == vondrel::platform::AccessibleElement::Role::checkBox) {
    atk_state_set_add_state(states, ATK_STATE_CHECKABLE);
    if (element->checked) atk_state_set_add_state(states, ATK_STATE_CHECKED);
  }
  return states;
}

static gint vondrel_element_get_index_in_parent(AtkObject* object) {
  return static_cast<gint>(reinterpret_cast<VondrelElementAccessible*>(object)->index);
}

static void vondrel_element_accessible_class_init(VondrelElementAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->ref_state_set = vondrel_element_ref_state_set;
  atk->get_index_in_parent = vondrel_element_get_index_in_parent;
}
// Nothing to set up here: GObject zero-fills the instance, and desktopAreaSetElements stores area
// and index right after creation.
static void vondrel_element_accessible_init(VondrelElementAccessible*) {}

static void vondrel_element_get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height,
                                        AtkCoordType coordinates) {
  *x = *y = *width = *height = 0;
  // Without an element the extents stay at the zeros set above.
  const auto* element = vondrel_element_of(component);
  if (element == nullptr) return;
  auto* self = reinterpret_cast<VondrelElementAccessible*>(component);
  int originX = 0, originY = 0;
  GdkWindow* window = gtk_widget_get_window(self->area);
  // The origin is where the area's top left corner lies in the requested coordinates. For parent
  // coordinates, or while the area has no window yet, it stays 0,0 and the frame is reported
  // relative to the area. The position is truncated and the size rounded: with an origin of 200,
  // an x of 10.6 gives 210, and a width of 99.6 gives 100.
  if (coordinates == ATK_XY_SCREEN && window != nullptr) {
    gdk_window_get_origin(window, &originX, &originY);
  } else if (coordinates == ATK_XY_WINDOW) {
    GtkWidget* top = gtk_widget_get_toplevel(self->area);
    gtk_widget_translate_coordinates(self->area, top, 0, 0, &originX, &originY);
  }
  *x = originX + static_cast<gint>(element->frame.x);
  *y = originY + static_cast<gint>(element->frame.y);
  *width = static_cast<gint>(element->frame.width + 0.5);
  *height = static_cast<gint>(element->frame.height + 0.5);
}

static void vondrel_element_component_init(AtkComponentIface* iface) { iface->get_extents = vondrel_element_get_extents; }

// Labels are only read out, so they report no actions and refuse to run one; every other role has
// exactly one action, number 0.
static bool vondrel_element_acts(gpointer object) {
  const auto* element = vondrel_element_of(object);
  return element != nullptr && element->role != vondrel::platform::AccessibleElement::Role::label;
}
static gint vondrel_element_get_n_actions(AtkAction* action) { return vondrel_element_acts(action) ? 1 : 0; }
static const gchar* vondrel_element_action_name(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }
static gboolean vondrel_element_do_action(AtkAction* action, gint i) {
  auto* self = reinterpret_cast<VondrelElementAccessible*>(action);
  auto* data = vondrel::platform::areaData(self->area);
  if (i != 0 || data == nullptr || self->index >= data->elements.size() || data->activated == nullptr ||
      !vondrel_element_acts(action)) {
    return FALSE;
  }
  // The callback receives the element's action value, not its position among the children. Neither
  // data nor self is read after the call, so the callback may replace the elements.
  data->activated(data->owner, data->elements[self->index].action);
  return TRUE;
}

static void vondrel_element_action_init(AtkActionIface* iface) {
  iface->get_n_actions = vondrel_element_get_n_actions;
  iface->get_name = vondrel_element_action_name;
  iface->do_action = vondrel_element_do_action;
}

// The drawing area's accessible: its children are the elements.
struct VondrelAreaAccessible {
  GtkWidgetAccessible parent;
};
struct VondrelAreaAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};
G_DEFINE_TYPE(VondrelAreaAccessible, vondrel_area_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

static vondrel::platform::AreaData* vondrel_area_data_of(AtkObject* object) {
  // The widget is null once the accessible has been detached from it, which can happen while a
  // client still holds the accessible.
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
  return widget == nullptr ? nullptr : vondrel::platform::areaData(widget);
}
static gint vondrel_area_get_n_children(AtkObject* object) {
  auto* data = vondrel_area_data_of(object);
  return data == nullptr ? 0 : static_cast<gint>(data->children.size());
}
static AtkObject* vondrel_area_ref_child(AtkObject* object, gint i) {
  auto* data = vondrel_area_data_of(object);
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  if (data == nullptr || i < 0 || static_cast<std::size_t>(i) >= data->children.size()) return nullptr;
  // The caller gets a reference of its own to release; the one in children stays with the area.
  return ATK_OBJECT(g_object_ref(data->children[static_cast<std::size_t>(i)]));
}
static void vondrel_area_accessible_class_init(VondrelAreaAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = vondrel_area_get_n_children;
  atk->ref_child = vondrel_area_ref_child;
}
static void vondrel_area_accessible_init(VondrelAreaAccessible*) {}

// The drawing area itself.
struct VondrelDesktopArea {
  GtkDrawingArea parent;
};
struct VondrelDesktopAreaClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(VondrelDesktopArea, vondrel_desktop_area, GTK_TYPE_DRAWING_AREA)

static void vondrel_desktop_area_class_init(VondrelDesktopAreaClass* klass) {
  // GTK requires this type to derive from the accessible type of the parent widget class, hence
  // the GtkWidgetAccessible base above.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), vondrel_area_accessible_get_type());
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_PANEL);
}
static void vondrel_desktop_area_init(VondrelDesktopArea*) {}

}  // extern "C"

namespace vondrel::platform {

GtkWidget* desktopAreaNew(void* owner, ElementActivated activated) {
  GtkWidget* area = GTK_WIDGET(g_object_new(vondrel_desktop_area_get_type(), nullptr));
  auto* data = new AreaData{owner, activated, {}, {}};
  // Ties the data to the widget's lifetime: the deleter runs when the area is finalized and
  // releases the children with it.
  g_object_set_data_full(G_OBJECT(area), areaDataKey, data, [](gpointer p) { delete static_cast<AreaData*>(p); });
  return area;
}

void desktopAreaSetElements(GtkWidget* area, std::vector<AccessibleElement> elements) {
  AreaData* data = areaData(area);
  AtkObject* parent = gtk_widget_get_accessible(area);
  // Goes from back to front so that each announced index is still the child's position among those
  // left: three children are removed as 2, 1, 0. The signal comes before the unref, so handlers
  // see a live object.
  for (std::size_t i = data->children.size(); i-- > 0;) {
    g_signal_emit_by_name(parent, "children-changed::remove", static_cast<guint>(i), data->children[i]);
    g_object_unref(data->children[i]);
  }
  data->children.clear();
  // The new elements are in place before any child is announced, because a listener may ask at
  // once for its states or extents, which are read from here.
  data->elements = std::move(elements);
  for (std::size_t i = 0; i < data->elements.size(); ++i) {
    auto* child = static_cast<VondrelElementAccessible*>(g_object_new(vondrel_element_accessible_get_type(), nullptr));
    // Set before the ATK setters below, which notify listeners that may query the child.
    child->area = area;
    child->index = i;
    AtkObject* object = ATK_OBJECT(child);
    atk_object_set_parent(object, parent);
    const auto role = data->elements[i].role;
    // Any role not named here is presented as a push button.
    atk_object_set_role(object, role == AccessibleElement::Role::link       ? ATK_ROLE_LINK
                                : role == AccessibleElement::Role::checkBox ? ATK_ROLE_CHECK_BOX
                                : role == AccessibleElement::Role::label    ? ATK_ROLE_LABEL
                                                                            : ATK_ROLE_PUSH_BUTTON);
    atk_object_set_name(object, data->elements[i].label.c_str());
    // Stored before the signal, so a handler that asks the parent for child i already finds it.
    data->children.push_back(object);
    g_signal_emit_by_name(parent, "children-changed::add", static_cast<guint>(i), object);
  }
}

}  // namespace vondrel::platform
