// The Simplified-Chinese resources of Kelvo: strings, dialogs, version block and manifest.
//
// Terms used throughout (keep them when adding texts):
//   battery 电池, gauge 标尺, charge threshold 充电阈值, gauge reset 电量计重置,
//   conditioning 电池调节, battery stretching 电池延长, airplane power mode 飞行电源模式,
//   switchable graphics 可切换显卡, power plan 电源计划, AC adapter 交流电源适配器,
//   dock 扩展坞, optical drive 光驱, battery health mode 电池健康模式, peak shift 峰值转移.
// Format strings are filled by the product's code; their placeholders and their order are part
// of the contract with that code.
#include "resources/kelvort.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using win::DialogControl;
using win::DialogTemplate;
using win::DWORD;
using win::UINT;

// One catalogue string. Where the text is a printf format, a literal percent sign is doubled and
// the argument order is fixed: entry 402 with 2, 5 and 80 reads "剩余 2:05 小时（80%）" on its second
// line. In entry 900 the second number stands for hundredths, so 12 and 5 give "12.05W" and it has
// to stay within 0 to 99.
struct StringEntry {
  UINT id;
  const char* text;
};

// clang-format off
constexpr StringEntry kStrings[] = {
    // Tray menu.
    {300, "启动Kelvo..."},
    {301, "文本大小"},
    {302, "小"},
    {303, "中"},
    {304, "大"},
    {305, "显示"},
    {306, "显示剩余电量百分比"},
    {307, "显示剩余时间"},
    {308, "电池充电模式和充电阈值..."},
    {309, "停止电池电量计重置"},
    {310, "停止电池调节"},
    {311, "取出并更换电池..."},
    {312, "关闭标尺"},
    {313, "使用电池时显示功率（W）"},
    {314, "关闭显示器"},
    {315, "激活电池延长"},
    {316, "停用电池延长"},
    {317, "配置电池延长..."},
    {318, "可切换显卡"},
    {319, "节能"},
    {320, "高性能"},
    {321, "启用Quivel"},
    {322, "禁用Quivel"},
    {323, "配置Quivel..."},
    {324, "启用飞行电源模式"},
    {325, "禁用飞行电源模式"},

    // Tray tooltip: the battery prefix, then the state on a second line.
    {400, "Varnel 电池：\n剩余（%d%%）"},
    {401, "Varnel 电池：\n正在充电（%d%%）"},
    {402, "Varnel 电池：\n剩余 %d:%02d 小时（%d%%）"},
    {403, "Varnel 电池：\n剩余 %d:%02d 小时（%d%%）"},
    {404, "Varnel 电池：\n剩余 %d 分钟（%d%%）"},
    {405, "Varnel 电池：\n充满还需 %d:%02d 小时（%d%%）"},
    {406, "Varnel 电池：\n充满还需 %d:%02d 小时（%d%%）"},
    {407, "Varnel 电池：\n充满还需 %d 分钟（%d%%）"},
    {410, "Varnel 电池：\n已充满电"},
    {411, "Varnel 电池：\n未安装电池"},
    {412, "Varnel 电池：\n检测到错误"},

    // Battery maintenance.
    {420, "电池充电阈值"},
    {421, "电池电量计重置"},
    {422, "电池调节"},
    {430, "未设置充电阈值。连接交流电源时，电池将始终充满电。"},
    {431, "已设置充电阈值。"},
    {432, "低于 %d%% 时开始充电，处于 %d%% 时停止充电。"},
    {433, "低于 %d%% 时开始充电。"},
    {434, "处于 %d%% 时停止充电。"},
    {435, "电池电量已达到停止充电阈值。"},
    {436, "使用充电阈值可以减少电池的充电次数，从而延长电池寿命。"},
    {437, "如果需要最长运行时间，请在使用电池前将电池充满电。"},

    // Charging modes and battery condition.
    {440, "充电模式：最长运行时间"},
    {441, "电池将充满电，以获得最长运行时间。"},
    {442, "充电模式：最长电池寿命"},
    {443, "电池充电已优化，以延长电池寿命。"},
    {444, "计算机正在使用飞机电源端口供电，电池不充电。"},
    {445, "正在使用基座电池为平板电脑充电。"},
    {450, "电池需要维护。"},
    {451, "电池状况不佳。建议更换电池。"},
    {452, "此电池不是 Varnel 原装电池。"},

    // Capacity, runtime estimates and unsupported batteries: status page wording.
    {460, "电池当前容量为设计容量的 %d%%。单击此处查看详细信息。"},
    {461, "电池容量已明显下降。单击此处查看详细信息。"},
    {462, "充满电后估计可使用 %d:%02d 小时。单击此处查看详细信息。"},
    {463, "估计剩余时间：%d:%02d 小时。单击此处查看详细信息。"},
    {464, "估计剩余时间：%d 分钟。单击此处查看详细信息。"},
    {465, "暂时无法估计剩余时间。单击此处查看详细信息。"},
    {466, "系统检测到不受支持的电池。单击此处查看详细信息。"},
    {467, "电池 1 不受支持，无法充电。单击此处查看详细信息。"},
    {468, "电池 2 不受支持，无法充电。单击此处查看详细信息。"},
    // The same for the tooltip.
    {470, "电池当前容量为设计容量的 %d%%。双击标尺查看详细信息。"},
    {471, "电池容量已明显下降。双击标尺查看详细信息。"},
    {472, "充满电后估计可使用 %d:%02d 小时。双击标尺查看详细信息。"},
    {473, "估计剩余时间：%d:%02d 小时。双击标尺查看详细信息。"},
    {474, "估计剩余时间：%d 分钟。双击标尺查看详细信息。"},
    {475, "暂时无法估计剩余时间。双击标尺查看详细信息。"},
    {476, "系统检测到不受支持的电池。双击标尺查看详细信息。"},
    {477, "电池 1 不受支持，无法充电。双击标尺查看详细信息。"},
    {478, "电池 2 不受支持，无法充电。双击标尺查看详细信息。"},

    // Recommendations; the link part opens the matching page.
    {480, "建议：降低屏幕亮度可以延长电池使用时间。<A>调整亮度</A>"},
    {481, "建议：激活电池延长以获得更长的运行时间。<A>配置电池延长</A>"},
    {482, "建议：使用电池时选择节能的电源计划。<A>管理电源计划</A>"},
    {483, "建议：电池容量已下降，请考虑更换电池。<A>购买电池</A>"},
    {484, "建议：设置充电阈值以延长电池寿命。<A>设置充电阈值</A>"},
    {485, "建议：执行电池电量计重置，使剩余电量显示更准确。<A>重置电量计</A>"},
    {486, "建议：请使用 Varnel 原装交流电源适配器。<A>了解详细信息</A>"},
    {487, "建议：关闭不使用的无线设备以降低耗电量。<A>管理无线设备</A>"},

    // Battery names, unsupported batteries, confirmations.
    {490, "电池"},
    {491, "电池 1"},
    {492, "电池 2"},
    {493, "不受支持的电池"},
    {494, "系统检测到的电池不是为本计算机设计的，因此不会充电。请更换为适用于本计算机的 Varnel 电池。"},
    {495, "%s 不受支持，因此不会充电。"},
    {496, "使用未经认证的电池可能导致计算机无法正常工作，或带来安全隐患。"},
    {497, "Varnel 对非原装电池的性能和安全性不承担任何责任。"},
    {498, "是否继续使用此电池？"},
    {500, "是否确实要停止电池电量计重置？"},
    {501, "是否确实要停止电池调节？"},
    {502, "更换电池前，请保存所有工作。是否继续？"},

    // Battery and adapter errors.
    {600, "无法读取电池信息。"},
    {601, "电池无法充电。请更换电池。"},
    {602, "电池温度过高，已暂停充电。"},
    {603, "检测到电池故障。请联系 Varnel 技术支持。"},
    {604, "连接的交流电源适配器功率不足，无法为电池充电。"},
    {606, "不支持连接的交流电源适配器。请使用 Varnel 原装交流电源适配器。"},
    {607, "交流电源适配器连接不正确。请检查电源线和插头。"},

    // Power plans, hardware settings, no battery.
    {700, "管理电源计划"},
    {701, "Varnel 硬件设置"},
    {720, "未检测到电池"},
    {721, "未检测到电池。请确认电池已正确安装。"},
    {722, "未检测到电池。计算机正在使用交流电源。"},

    // Short status.
    {800, "正在充电"},
    {801, "正在放电"},
    {802, "已充满"},
    {803, "未充电"},
    {804, "交流电源"},
    {805, "电量低"},
    {807, "电量严重不足"},
    {808, "无电池"},
    {809, "错误"},
    {810, "正在计算..."},

    // Long status and estimates.
    {850, "电池正在充电。"},
    {851, "电池正在放电。"},
    {852, "电池已充满电。"},
    {853, "已连接交流电源，电池未充电。"},
    {854, "电池电量低。请连接交流电源适配器。"},
    {855, "电池电量严重不足。请立即保存工作并连接交流电源适配器。"},
    {857, "未安装电池。"},
    {858, "检测到电池错误。"},
    {859, "正在计算剩余时间..."},
    {860, "剩余时间：%d:%02d 小时"},
    {861, "剩余时间：%d 分钟"},
    {862, "充满所需时间：%d:%02d 小时"},
    {863, "充满所需时间：%d 分钟"},
    {864, "剩余电量：%d%%"},
    {865, "充满电后的估计运行时间：%d:%02d 小时"},
    {866, "正在执行电池电量计重置。"},
    {867, "正在进行电池调节。"},
    {868, "电池已达到停止充电阈值，暂不充电。"},

    // Units.
    {900, "%01d.%02dW"},
    {901, "分钟"},
    {902, "分钟"},
    {903, "小时"},
    {904, "小时"},
    {905, "* 时间为估计值，实际时间取决于计算机的使用情况。"},

    // Battery stretching.
    {910, "电池延长"},
    {911, "电池延长会关闭不需要的设备并降低耗电量，从而延长电池使用时间。"},
    {912, "电池延长已激活。"},
    {913, "电池延长已停用。"},
    {914, "激活电池延长时，将执行以下操作："},
    {915, "估计可延长的运行时间：%d 分钟"},
    {916, "电池电量低于 %d%% 时提示激活电池延长"},
    {917, "停用电池延长后，将恢复原来的设置。"},
    {920, "电池延长将关闭以下设备："},
    {921, "无线局域网"},
    {922, "无线广域网"},
    {923, "蓝牙"},
    {924, "认证无线 USB"},
    {925, "光驱"},
    {926, "音频"},
    {927, "WiMax"},

    // Battery stretching actions.
    {930, "降低屏幕亮度"},
    {931, "闲置 30 秒后关闭显示器"},
    {932, "使用最低刷新率"},
    {933, "关闭 Wi-Fi"},
    {934, "关闭蓝牙"},
    {935, "关闭无线 USB"},
    {936, "关闭移动宽带"},
    {937, "关闭光驱"},
    {938, "静音"},
    {939, "降低颜色质量"},
    {940, "隐藏边栏"},
    {941, "使用节能的处理器设置"},
    {942, "使用纯色桌面背景"},
    {943, "关闭 WiMax"},
    {944, "使用最节能的显卡设置"},
    {945, "暂停闲置时运行的后台服务"},
    {946, "使用最低处理器速度"},
    {947, "关闭键盘背光"},

    // Optical drive power.
    {950, "%s（电源关闭）"},
    {951, "光驱已关闭。"},
    {952, "电源"},
    {953, "启动程序"},
    {954, "弹出"},
    {955, "正在打开光驱电源。"},
    {956, "请稍候..."},
    {957, "已启用自动关闭光驱电源。"},
    {958, "要禁用此功能，请打开“Varnel 硬件设置”，然后在“光驱”页上清除“自动关闭光驱电源”。"},
    // Switchable graphics failures.
    {959, "无法切换显卡。"},
    {960, "有程序正在使用显卡，无法切换。请关闭这些程序后重试。"},
    {961, "切换显卡时出错。请重新启动计算机后重试。"},

    // Dock power, graphics names and switching, charging-mode changes.
    {962, "扩展坞交流电源问题"},
    {963, "节能显卡"},
    {964, "节能显卡"},
    {965, "高性能显卡"},
    {966, "充电模式已更改为“最长运行时间”。"},
    {967, "充电模式已更改为“最长电池寿命”。"},
    {968, "新的充电模式将在下次连接交流电源时生效。"},
    {969, "是否切换到高性能显卡？"},
    {970, "是否切换到节能显卡？"},
    {971, "切换显卡前，请保存工作并关闭正在使用显卡的程序。"},
    {972, "正在切换显卡，屏幕可能会闪烁。"},
    {973, "是否立即切换显卡？"},

    // Status without the battery prefix, in the order of 400-407.
    {974, "剩余（%d%%）"},
    {975, "正在充电（%d%%）"},
    {976, "剩余 %d:%02d 小时（%d%%）"},
    {977, "剩余 %d:%02d 小时（%d%%）"},
    {978, "剩余 %d 分钟（%d%%）"},
    {979, "充满还需 %d:%02d 小时（%d%%）"},
    {980, "充满还需 %d:%02d 小时（%d%%）"},
    {981, "充满还需 %d 分钟（%d%%）"},
    // Battery stretching and peak-shift notices.
    {982, "电池延长已激活，部分设备已关闭。"},
    {983, "电池电量不足。是否激活电池延长以延长运行时间？"},
    {984, "峰值转移已开始。计算机正在使用电池供电。"},
    {985, "峰值转移已结束。计算机已恢复使用交流电源。"},
    {986, "峰值转移期间，电池不充电。"},
    // Quivel.
    {987, "Quivel（合盖静音运行）"},
    {988, "合上计算机盖后，计算机将保持运行，将扬声器和麦克风静音并锁定计算机；合盖时间过长或电池电量下降过多时，计算机将进入睡眠状态。"},
    // Battery health mode.
    {989, "电池健康模式"},
    {990, "电池健康模式已开启。"},
    {991, "电池健康模式已关闭。"},
    {992, "电池长时间连接交流电源。建议切换到电池健康模式以保护电池。"},

    // Battery status page.
    {1000, "电池信息"},
    {1001, "电池状态"},
    {1006, "开始充电阈值：%d%%"},
    {1007, "停止充电阈值：%d%%"},
    {1008, "充电周期数：%d"},
    {1009, "充电周期数：%d"},
    {1010, "电池健康状况："},
    {1011, "良好"},
    {1012, "一般"},
    {1013, "差"},
    {1014, "电池容量"},
    {1015, "满充容量：%d.%02d 瓦时"},
    {1016, "设计容量：%d.%02d 瓦时"},
    {1017, "满充容量为设计容量的 %d%%。"},
    {1018, "估计运行时间"},
    {1019, "充满电时：%d:%02d 小时"},
    {1020, "当前剩余：%d:%02d 小时"},
    {1021, "估计时间基于当前的耗电量。"},
    {1022, "未设置充电阈值"},
    {1023, "电池错误"},
    {1024, "无法获取电池信息。"},
    {1025, "电池已损坏。请更换电池。"},
    {1026, "与电池通信时出错。"},
    {1027, "电池温度异常。"},
    {1028, "连接了 %dW 交流电源适配器。"},
    {1029, "未连接交流电源适配器。"},
    {1030, "连接的 %dW 交流电源适配器功率不足，建议使用 %dW 或更高功率的交流电源适配器。"},
    {1031, "当前耗电量：%01d.%02dW"},
    {1032, "制造商：%s"},
    {1033, "序列号：%s"},
    {1034, "电池温度：%d°C"},
    {1035, "更新时间：%s"},

    // Gauge font.
    {1111, "Segoe UI"},
    {1112, "20"},

    // Airplane power mode and fans.
    {1200, "飞行电源模式已开启"},
    {1201, "飞行电源模式已开启，以降低计算机的耗电量。"},
    {1202, "飞行电源模式已关闭"},
    {1203, "飞行电源模式已关闭，计算机已恢复正常供电。"},
    {1204, "处理器风扇故障。请立即保存工作并关闭计算机，然后联系 Varnel 技术支持。"},
    {1205, "显卡风扇故障。请立即保存工作并关闭计算机，然后联系 Varnel 技术支持。"},

    // Program titles.
    {2000, "Kelvo"},
    {2001, "Varnel 硬件设置"},
    {57344, "Kelvo标尺"},
};
// clang-format on

// Texts shared by several dialogs.
constexpr const char* kOk = "确定(&O)";
// The ampersand makes the next letter the access key, and the Latin letter in brackets supplies
// one for a Chinese label. Within each dialog below the letters differ, which a new control should
// keep up. Dialogs 102 and 103 quote this label in their text, so a new wording has to be made
// there too.
constexpr const char* kYes = "是(&Y)";
constexpr const char* kNo = "否(&N)";
// The dialogs that use this text, 101, 102 and 104, all give the check box id 312. Dialog 1010 has
// its own wording and id.
constexpr const char* kDoNotShowAgain = "不再显示该消息(&D)";
// Dialog 108 tells the user to click this button by name, so its text has to follow a change of
// the label.
constexpr const char* kContinueShutdown = "继续关机(&C)";
// The part between the tags is the clickable one. Only a link control interprets them; a plain
// text control would show the tags as characters.
constexpr const char* kReplacementLink = "<a>单击替换选件</a>。";
// The same name is written out again in strings 701, 958 and 2001 and in the link of dialog 106,
// so a rename has to reach those as well.
constexpr const char* kHardwareSettings = "Varnel 硬件设置";

// Includes WS_VISIBLE, without which a control is created but not shown; HiddenButton leaves this
// constant out for that reason.
constexpr DWORD kChild = win::WS_CHILD | win::WS_VISIBLE;
// Has no WS_SYSMENU, so a dialog with this style alone has no close box; 106 and 1010 add it.
// DS_SHELLFONT also tells Windows that the template carries font data, which is why the
// captionless page 1003 repeats that flag in its own style.
constexpr DWORD kFrame = win::WS_POPUP | win::WS_CAPTION | win::DS_MODALFRAME | win::DS_SHELLFONT;
constexpr DWORD kTopmost = win::WS_EX_TOPMOST;
// The tool-window style keeps the dialog off the taskbar and out of the Alt+Tab list, while the
// topmost style keeps it above ordinary windows.
constexpr DWORD kTopmostTool = win::WS_EX_TOPMOST | win::WS_EX_TOOLWINDOW;

// The common base of the control helpers below. Positions and sizes are in dialog units, which
// scale with the dialog's font, and not in pixels. Fields not assigned here keep the defaults of
// DialogControl.
DialogControl Make(DWORD id, std::string_view className, std::string text, DWORD style, int x,
                   int y, int cx, int cy) {
  DialogControl control;
  control.id = id;
  control.className = std::string(className);
  control.text = std::move(text);
  control.style = style;
  control.x = x;
  control.y = y;
  control.cx = cx;
  control.cy = cy;
  return control;
}

// The empty text means that the template names no icon. At x 7 the control ends at 28, which
// leaves 8 units before the text column at 36 that the dialogs with an icon use.
DialogControl Icon(DWORD id, int x, int y) {
  return Make(id, win::WC_STATIC, "", kChild | win::SS_ICON, x, y, 21, 20);
}
// The text wraps at word breaks inside the box and is cut off below it, so a longer translation
// may need a larger `cy`. An ampersand in it would be taken as an access-key mark, because
// SS_NOPREFIX is not set.
DialogControl Text(DWORD id, std::string text, int x, int y, int cx, int cy) {
  return Make(id, win::WC_STATIC, std::move(text), kChild | win::SS_LEFT, x, y, cx, cy);
}
DialogControl CentredText(DWORD id, std::string text, int x, int y, int cx, int cy) {
  return Make(id, win::WC_STATIC, std::move(text), kChild | win::SS_CENTER, x, y, cx, cy);
}
// The link class belongs to version 6 of the common controls. It has to be registered in the
// process before a dialog containing it is created, since an unknown control class makes the
// creation fail. The tab stop lets the keyboard reach the link.
DialogControl Link(DWORD id, std::string text, int x, int y, int cx, int cy) {
  return Make(id, win::WC_LINK, std::move(text), kChild | win::WS_TABSTOP, x, y, cx, cy);
}
// The automatic style toggles the mark on a click by itself, so the dialog's code needs only to
// read the state.
DialogControl CheckBox(DWORD id, std::string text, int x, int y, int cx, int cy) {
  return Make(id, win::WC_BUTTON, std::move(text), kChild | win::BS_AUTOCHECKBOX | win::WS_TABSTOP,
              x, y, cx, cy);
}
// Enter presses this button, so a dialog should have no more than one. The size is fixed at 50 by
// 14 and the dialogs place the rightmost button at cx - 57 and cy - 21, which leaves a margin of
// 7: in dialog 100, 295 by 85 units, that is 238 and 64. A visible second button stands another 57
// units to the left, here at 181.
DialogControl DefaultButton(DWORD id, std::string text, int x, int y) {
  return Make(id, win::WC_BUTTON, std::move(text), kChild | win::BS_DEFPUSHBUTTON | win::WS_TABSTOP,
              x, y, 50, 14);
}
DialogControl Button(DWORD id, std::string text, int x, int y) {
  return Make(id, win::WC_BUTTON, std::move(text), kChild | win::BS_PUSHBUTTON | win::WS_TABSTOP, x,
              y, 50, 14);
}
// A button kept in the template for the Esc key and the close box, never shown.
DialogControl HiddenButton(DWORD id, std::string text, int x, int y) {
  // Built from WS_CHILD instead of kChild, which would bring in WS_VISIBLE. The button is disabled
  // as well as invisible.
  return Make(id, win::WC_BUTTON, std::move(text),
              win::WS_CHILD | win::WS_DISABLED | win::BS_PUSHBUTTON | win::WS_TABSTOP, x, y, 50,
              14);
}
// Starts at the top left corner and stops short of the button row: in dialog 105 it covers 160 of
// 190 units, and the button begins at 169. When a dialog changes height, this height and the
// button's position have to move with it.
DialogControl WhiteBackground(DWORD id, int cx, int cy) {
  return Make(id, win::WC_STATIC, "", kChild | win::SS_WHITERECT, 0, 0, cx, cy);
}
// SS_CENTERIMAGE keeps the control at the given size and centres the bitmap in it. The template
// names no bitmap, as the text is empty.
DialogControl CentredPicture(DWORD id, int x, int y, int cx, int cy) {
  return Make(id, win::WC_STATIC, "", kChild | win::SS_BITMAP | win::SS_CENTERIMAGE, x, y, cx, cy);
}
// Without SS_CENTERIMAGE the control takes the size of the bitmap it is given, so `cx` and `cy`
// only reserve the space in the layout.
DialogControl PictureArea(DWORD id, int x, int y, int cx, int cy) {
  return Make(id, win::WC_STATIC, "", kChild | win::SS_BITMAP, x, y, cx, cy);
}

// Adds the language and font that all the dialogs share to what differs between them. An empty
// class name selects the standard dialog class; a named one has to be registered by the program
// before it opens the dialog.
DialogTemplate Dialog(UINT id, std::string className, std::string title, int cx, int cy,
                      DWORD style, DWORD exStyle, std::vector<DialogControl> controls) {
  DialogTemplate dialog;
  dialog.id = id;
  dialog.language = kelvort::kLanguage;
  dialog.className = std::move(className);
  dialog.title = std::move(title);
  dialog.cx = cx;
  dialog.cy = cy;
  dialog.style = style;
  dialog.exStyle = exStyle;
  // A logical name that Windows maps to an installed font. Dialog units are derived from the font,
  // so another name or point size rescales every position and size in the templates.
  dialog.fontName = "MS Shell Dlg";
  dialog.fontPointSize = 8;
  dialog.fontWeight = 400;
  dialog.fontItalic = 0;
  dialog.fontCharset = 1;
  dialog.controls = std::move(controls);
  return dialog;
}

// Builds the templates anew on each call. Control ids have meaning only within their dialog: 311
// is plain text in 101 but a link in 104, 1001 and 1002. The order of a dialog's controls is also
// its tab order, so moving an entry changes how the keyboard walks through the dialog.
std::vector<DialogTemplate> Dialogs() {
  // For controls that the program does not address one by one; several in a dialog may share it,
  // as the two texts of 109 do.
  constexpr DWORD S = win::IDC_STATIC;
  // The label of a button does not tell its id. Yes and No are IDYES and IDNO in dialogs 100 and
  // 102, IDOK and IDCANCEL in 103 and 106, and 1016 and 1017 in 1010. Code that handles the answer
  // has to test for the id used in that dialog.
  const DWORD ok = win::IDOK;
  const DWORD cancel = win::IDCANCEL;
  const DWORD yes = win::IDYES;
  const DWORD no = win::IDNO;
  // In dialogs 108 and 109 this is the only button, and their style has no close box, so they
  // offer neither OK nor Cancel.
  const DWORD shutdown = kelvort::IDSHUTDOWN;

  std::vector<DialogTemplate> dialogs;

  // Offer to switch the power plan while a video plays.
  dialogs.push_back(
      Dialog(100, "", "Kelvo：视频播放", 295, 85, kFrame, kTopmost,
             {Icon(300, 7, 7),
              Text(301, "正在播放视频。是否将电源计划更改为最适合视频播放的设置？", 36, 7, 252, 28),
              CheckBox(302, "始终执行此操作(&A)", 36, 40, 200, 10),
              DefaultButton(yes, kYes, 181, 64), Button(no, kNo, 238, 64)}));

  // AC power pulled from the dock.
  dialogs.push_back(Dialog(
      101, "KelvoDlgCS09DockWarning", kHardwareSettings, 285, 120, kFrame, kTopmostTool,
      {DefaultButton(ok, kOk, 228, 99), HiddenButton(cancel, "取消(&C)", 172, 99), Icon(310, 7, 7),
       Text(313, "扩展坞交流电源问题", 36, 7, 242, 12),
       Text(311,
            "交流电源已从扩展坞上拔下，计算机正在使用电池供电。请将交流电源适配器连接到扩展坞。",
            36, 24, 242, 40),
       CheckBox(312, kDoNotShowAgain, 36, 72, 200, 10)}));

  // Switch from power-saving to high-performance graphics.
  dialogs.push_back(Dialog(
      102, "KelvoDlgGPUWarning", "Kelvo", 270, 150, kFrame, kTopmost,
      {Icon(350, 7, 7),
       Text(353, "此程序需要使用高性能显卡。是否从节能显卡切换到高性能显卡？切换时屏幕可能会闪烁。",
            36, 7, 227, 36),
       Link(351, "<a>了解可切换显卡</a>", 36, 48, 227, 10),
       Link(352, "<a>在 Kelvo 中管理电源计划</a>", 36, 62, 227, 10),
       Text(S, "按“是”继续。", 36, 80, 227, 10), DefaultButton(yes, kYes, 156, 129),
       Button(no, kNo, 213, 129), CheckBox(312, kDoNotShowAgain, 36, 96, 200, 10)}));

  // USB charging from the battery while the machine is off.
  dialogs.push_back(Dialog(
      103, "KelvoDlgAlwaysOnUSB4Popup", kHardwareSettings, 400, 108, kFrame, kTopmostTool,
      {DefaultButton(cancel, kNo, 343, 87), Button(ok, kYes, 286, 87), Icon(360, 7, 7),
       Text(361,
            "默认情况下，计算机关闭时不会使用电池通过 USB 端口为设备充电。单击“是”可启用此功能。",
            36, 7, 357, 36),
       Link(362, "注意：带有标记的 USB 端口支持快速充电。<a>了解详细信息</a>", 36, 50, 357, 24)}));

  // Wrong AC adapter.
  dialogs.push_back(Dialog(
      104, "KelvoDlgIncorrectACWarning", kHardwareSettings, 350, 120, kFrame, kTopmostTool,
      {DefaultButton(ok, kOk, 293, 99), Icon(310, 7, 7),
       CentredText(313, "交流电源适配器不正确", 36, 7, 307, 12),
       Text(S,
            "连接的交流电源适配器功率不足，无法支持计算机运行。只有在计算机处于睡眠状态或关闭时，"
            "才会为电池充电。",
            36, 24, 307, 34),
       Link(311, "<a>购买合适的交流电源适配器</a>", 36, 64, 307, 10),
       CheckBox(312, kDoNotShowAgain, 36, 80, 200, 10)}));

  // Thin external battery.
  dialogs.push_back(
      Dialog(105, "KelvoDlgWarningXSliceBattery", kHardwareSettings, 286, 190, kFrame, kTopmostTool,
             {WhiteBackground(375, 286, 160), Icon(370, 7, 7),
              Text(371, "超薄外接电池：重要信息", 36, 7, 243, 12),
              Text(372, "要同时为计算机和外接电池充电，请将交流电源适配器连接到外接电池。", 36, 24,
                   243, 30),
              CentredPicture(373, 7, 60, 272, 94), DefaultButton(ok, kOk, 229, 169)}));

  // Battery health mode.
  dialogs.push_back(Dialog(
      106, "KelvoDlgBatteryHealthMode", "Kelvo", 300, 190, kFrame | win::WS_SYSMENU, 0,
      {DefaultButton(ok, kYes, 186, 169), Button(cancel, kNo, 243, 169), Icon(350, 7, 7),
       Text(313, "是否切换到电池健康模式？", 36, 7, 257, 12),
       Text(
           376,
           "电池长时间连接交流电源并保持满电，会加快电池老化。切换到电池健康模式可以延长电池寿命。",
           36, 24, 257, 48),
       Link(377,
            "在电池健康模式下，电池将放电至 50%，并在电量达到 50% 时停止充电。要关闭电池健康模式，"
            "请<a>打开 Varnel 硬件设置</a>。",
            36, 78, 257, 48),
       CheckBox(378, "定期显示电池健康模式消息(&S)", 36, 134, 257, 10)}));

  // Base battery.
  dialogs.push_back(Dialog(
      107, "KelvoDlgWarningSliceBattery", kHardwareSettings, 428, 254, kFrame, kTopmostTool,
      {WhiteBackground(375, 428, 224), Icon(380, 7, 7),
       Text(381, "基座电池：重要信息", 36, 7, 385, 12),
       Text(382, "使用前请锁定基座电池。指示灯呈绿色时，表示基座电池已可以使用。", 36, 24, 385, 30),
       Text(383, "Orlamoor T 系列", 36, 60, 180, 10),
       Text(384, "Orlamoor X 系列", 224, 60, 180, 10), PictureArea(385, 7, 74, 414, 144),
       DefaultButton(ok, kOk, 371, 233)}));

  // Shut down to finish a firmware update.
  dialogs.push_back(
      Dialog(108, "", "Kelvo", 285, 90, kFrame, kTopmost,
             {DefaultButton(shutdown, kContinueShutdown, 228, 69), Icon(310, 7, 7),
              Text(S, "必须关闭计算机才能完成固件更新。请保存工作，然后单击“继续关机”。", 36, 7,
                   242, 50)}));

  // Battery firmware update failed.
  dialogs.push_back(Dialog(
      109, "", "Kelvo", 295, 140, kFrame, kTopmost,
      {DefaultButton(shutdown, kContinueShutdown, 238, 119), Icon(310, 7, 7),
       Text(S, "电池固件更新失败。", 36, 7, 252, 20),
       Text(S,
            "计算机将关闭。请重新启动计算机，系统将再次尝试更新电池固件。在更新完成之前，请勿更换"
            "电池。",
            36, 32, 252, 70)}));

  // Battery error; the lines are filled by the program.
  std::vector<DialogControl> batteryError = {WhiteBackground(375, 300, 176),
                                             DefaultButton(ok, kOk, 243, 184), Icon(310, 7, 7)};
  // Six empty lines with the ids 1101 to 1106, each 20 units high and 22 apart. The first starts
  // at 7 and the last at 7 + 5 * 22 = 117, ending at 137, above the link at 150. A seventh would
  // end at 159 and run into that link.
  for (int line = 0; line < 6; ++line) {
    batteryError.push_back(Text(static_cast<DWORD>(1101 + line), "", 36, 7 + line * 22, 257, 20));
  }
  // Comes last in the list, so the keyboard reaches it after the OK button, although it stands
  // above that button.
  batteryError.push_back(Link(311, kReplacementLink, 36, 150, 257, 10));
  dialogs.push_back(Dialog(1001, "KelvoDlgWarningBatteryError", kHardwareSettings, 300, 205, kFrame,
                           kTopmostTool, std::move(batteryError)));

  // Pen battery; heading and texts are filled by the program.
  dialogs.push_back(
      Dialog(1002, "KelvoDlgMobileInk", kHardwareSettings, 300, 205, kFrame, kTopmostTool,
             {WhiteBackground(375, 300, 176), DefaultButton(ok, kOk, 243, 184), Icon(310, 7, 7),
              CentredText(313, "", 36, 7, 257, 12), Text(1101, "", 36, 24, 257, 50),
              Text(1102, "", 36, 80, 257, 50), Link(311, kReplacementLink, 36, 150, 257, 10)}));

  // Captionless page of the status window.
  dialogs.push_back(
      Dialog(1003, "", "", 300, 200, win::WS_POPUP | win::DS_SHELLFONT, kTopmost,
             {Text(1025, "", 7, 7, 286, 20), Text(1026, "", 7, 30, 286, 20),
              Text(1027, "", 7, 53, 286, 20), CentredPicture(1028, 7, 80, 286, 113)}));

  // AC power problem: airplane power mode was switched on.
  dialogs.push_back(
      Dialog(1010, "KelvoDlgAirplaneDetection", kHardwareSettings, 246, 135,
             kFrame | win::WS_SYSMENU, kTopmostTool,
             {Icon(1011, 7, 7),
              Text(1012, "检测到交流电源问题，已开启飞行电源模式以降低耗电量。", 36, 7, 203, 30),
              Text(1013, "是否保持飞行电源模式开启？", 36, 42, 203, 20),
              CheckBox(1014, "请勿再次显示该消息(&D)", 36, 68, 203, 10),
              Link(1015, "<a>了解飞行电源模式</a>", 36, 84, 203, 10),
              DefaultButton(1016, kYes, 132, 114), Button(1017, kNo, 189, 114)}));

  return dialogs;
}

// The version is held twice, as numbers and as text in the strings below. Nothing here derives one
// from the other, so a new version has to be entered in all four places.
win::VersionInfo Version() {
  win::VersionInfo version;
  version.language = kelvort::kLanguage;
  version.fileVersion = {1, 0, 0, 0};
  version.productVersion = {1, 0, 0, 0};
  // The mask states which bits of `fileFlags` are meaningful. With the full mask and flags of 0,
  // the file declares itself to be neither a debug nor a prerelease build.
  version.fileFlagsMask = win::VS_FFI_FILEFLAGSMASK;
  version.fileFlags = 0;
  version.fileOs = win::VOS_NT_WINDOWS32;
  version.fileType = win::VFT_DLL;
  version.fileSubtype = 0;
  // Programs that read version data use this language and code page pair to find the matching
  // block of strings. It therefore has to name the same language as `version.language` above.
  version.translationLanguage = kelvort::kLanguage;
  version.translationCodePage = win::CODE_PAGE_UNICODE;
  version.strings = {
      {"CompanyName", "Varnel"},
      {"FileDescription", "Kelvo简体中文语言资源"},
      {"FileVersion", "1.0.0.0"},
      {"InternalName", "KELVORT"},
      {"LegalCopyright", "© Varnel。保留所有权利。"},
      {"OriginalFilename", "KELVORT.DLL"},
      {"ProductName", "Kelvo"},
      {"ProductVersion", "1.0.0.0"},
  };
  return version;
}

// "asInvoker" asks for no elevation. An XML declaration has to be the very first thing in its
// document, so no space or line break may be put in front of it in this literal.
constexpr const char* kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
    "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
    "    <security>\n"
    "      <requestedPrivileges>\n"
    "        <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
    "      </requestedPrivileges>\n"
    "    </security>\n"
    "  </trustInfo>\n"
    "</assembly>\n";

// The catalogue is fixed data; a rejected entry is a mistake in this file.
void Require(bool ok, const char* what, unsigned id) {
  // Aborts in every build, unlike an assert, which NDEBUG removes. The message names the entry,
  // for example "KELVORT: string 402 rejected".
  if (!ok) {
    std::fprintf(stderr, "KELVORT: %s %u rejected\n", what, id);
    std::abort();
  }
}

// Fills the table with strings, dialogs, version block and manifest. Each addition is checked, so
// a table that is returned has accepted them all; a partly filled one never leaves this function.
win::ResourceTable Build() {
  win::ResourceTable table;
  for (const StringEntry& entry : kStrings) {
    Require(table.AddString(entry.id, kelvort::kLanguage, entry.text), "string", entry.id);
  }
  // The loop keeps the temporary vector alive until it ends, and the non-const reference allows
  // each template to be moved out of it instead of copied.
  for (DialogTemplate& dialog : Dialogs()) {
    // Taken before the move, because the template is given away in the same statement that needs
    // the id for its message.
    const UINT id = dialog.id;
    Require(table.AddDialog(std::move(dialog)), "dialog", id);
  }
  // The 1 serves only as the number in the failure message.
  Require(table.SetVersion(Version()), "version block", 1);
  win::ManifestResource manifest;
  // This id is the one meant for a DLL's manifest; an executable's process manifest uses a
  // different one.
  manifest.id = win::MANIFEST_ID_ISOLATION_AWARE;
  // The manifest has a language constant of its own, so changing the language of the texts does
  // not move it.
  manifest.language = kelvort::kManifestLanguage;
  manifest.text = kManifest;
  Require(table.SetManifest(std::move(manifest)), "manifest", win::MANIFEST_ID_ISOLATION_AWARE);
  return table;
}

}  // namespace

// Returning FALSE when a process attaches would make the load fail. Nothing needs preparing here,
// since the table is built at its first use, outside the loader's lock on DLL entry points.
win::BOOL kelvort::DllEntry(win::HINSTANCE, win::DWORD, void*) {
  return win::TRUE;
}

const win::ResourceTable& KelvortResources() {
  // Built by the first call and shared by later ones. The language guarantees that threads
  // arriving together wait for a single build, so callers may keep the reference for as long as
  // the module's static objects live. A rejected entry therefore shows up at this first call, not
  // when the library is loaded.
  static const win::ResourceTable table = Build();
  return table;
}
