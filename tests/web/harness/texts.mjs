// The page's texts that the tests look for, as the product defines them.

export const EN = {
  primaryNav: 'Primary features',
  sidebarToggle: 'Toggle sidebar',
  settings: 'Settings',
  nav: ['Tasks', 'Bilibili', 'Web Video', 'Aria2 Download', 'Media Tools', 'Music'],
  tasksEmpty: 'No tasks yet. Tasks submitted from feature pages will appear here.',
  today: 'Today',
  history: 'History',
  general: 'General',
  saveSettings: 'Save settings',
  saved: 'Settings saved',
  saveFailedPrefix: 'Failed to save: ',
  cookieIncomplete: 'Enter an alias and file path for every cookie',
  status: {
    queued: 'Queued', running: 'Running', canceling: 'Canceling', success: 'Completed',
    failed: 'Failed', canceled: 'Canceled', interrupted: 'Interrupted',
  },
  interruptedAfterStart: 'Interrupted in the previous session',
  interruptedBeforeStart: 'Queued but never started',
  deleteTask: 'Delete task',
  cancelTask: 'Cancel',
  deleted: (n) => (n === 1 ? `Deleted ${n} task` : `Deleted ${n} tasks`),
  closeGuardTitle: 'Tasks still running',
  closeGuardDescription: (n) => `${n} task(s) are not finished yet. Exiting now stops them; to keep downloading or seeding, minimize the window instead.`,
  closeGuardCancel: 'Cancel',
  closeGuardMinimize: 'Minimize',
  closeGuardExit: 'Exit anyway',
  tipsTitle: 'Getting Started',
  tipsPrev: 'Previous tip',
  tipsNext: 'Next tip',
  tipsDismiss: "Don't show again",
};

export const ZH = {
  primaryNav: '主要功能',
  settings: '设置',
  tasks: '任务',
  webVideo: '网页视频',
  tasksEmpty: '还没有任务。从功能页提交下载后会出现在这里。',
  saved: '设置已保存',
};
